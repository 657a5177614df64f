// Writes to the write-ahead log gathered per transaction.
//
// SQLite writes a transaction to the write-ahead log as two writes per page (the frame's 24-byte
// header, then the page), each a system call; a batch of live log of 160 KiB is about eighty of
// them. The file system here is SQLite's own for the platform, except that a connection's writes
// to its write-ahead log are gathered in memory while they follow one another, and reach the file
// together once the transaction's last frame (its commit frame) is written. Everything that could
// see the file as it is (a read of a gathered range, a sync, a size or truncation, a file
// control, the close) writes them first, so each of those sees what it would have seen without
// the gathering.
//
// Readers in other connections learn of a transaction only from the log's index, which SQLite
// updates after the commit frame has been written, so they never find a frame still in memory.
// A failed write is reported by the write that makes it (at the latest the commit frame's), so
// the transaction fails as it would have; nothing is published. The database file itself, its
// journals and the other files are the platform's own, untouched.
#pragma once

namespace zub::db {

// The name of that file system for sqlite3_open_v2, registered at the first call (not as the
// default one). The frame layout it reads is that of SQLite's documented log format.
const char* gathered_wal_vfs();

}  // namespace zub::db
