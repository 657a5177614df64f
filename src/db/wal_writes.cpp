#include "db/wal_writes.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace zub::db {

namespace wal_writes_impl {

// The log's layout: a 32-byte header, then frames of a 24-byte header and a page. A frame
// header's second big-endian word is the database's size in pages for a commit frame, else 0.
constexpr sqlite3_int64 kLogHeaderBytes = 32;
constexpr int kFrameHeaderBytes = 24;
// At most this much is gathered; a larger transaction reaches the file in pieces of this size.
constexpr std::size_t kGatherBytes = std::size_t{512} << 10;
// The platform's write takes less than 128 KiB at a time.
constexpr std::size_t kWriteBytes = std::size_t{124} << 10;

sqlite3_vfs* platform = nullptr;  // SQLite's own file system for this platform
sqlite3_vfs gathered{};
sqlite3_io_methods log_methods{};

// A write-ahead log opened through the gathered file system: this, then the platform's file.
struct LogFile {
  sqlite3_file base;
  sqlite3_file* real;
  unsigned char* pending;  // kGatherBytes, allocated at the first gathered write
  std::size_t used;        // bytes gathered, for the file from `start` on
  sqlite3_int64 start;
  bool commit_page_next;  // the last write was a commit frame's header
};

LogFile* log_file(sqlite3_file* f) { return reinterpret_cast<LogFile*>(f); }
const sqlite3_io_methods& real_methods(LogFile* f) { return *f->real->pMethods; }

// Writes what is gathered to the file; the write's result.
int write_pending(LogFile* f) {
  if (f->used == 0) return SQLITE_OK;
  const std::size_t n = f->used;
  f->used = 0;
  for (std::size_t done = 0; done < n;) {
    const std::size_t piece = std::min(kWriteBytes, n - done);
    const int rc = real_methods(f).xWrite(f->real, f->pending + done, static_cast<int>(piece),
                                          f->start + static_cast<sqlite3_int64>(done));
    if (rc != SQLITE_OK) return rc;
    done += piece;
  }
  return SQLITE_OK;
}

bool overlaps_pending(const LogFile* f, sqlite3_int64 offset, sqlite3_int64 amount) {
  return f->used > 0 && offset < f->start + static_cast<sqlite3_int64>(f->used) && f->start < offset + amount;
}

bool is_commit_frame_header(const void* data, int amount, sqlite3_int64 offset) {
  if (amount != kFrameHeaderBytes || offset < kLogHeaderBytes) return false;
  const auto* bytes = static_cast<const unsigned char*>(data);
  return (bytes[4] | bytes[5] | bytes[6] | bytes[7]) != 0;
}

int log_write(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
  LogFile* f = log_file(file);
  const bool ends_transaction = f->commit_page_next;
  f->commit_page_next = is_commit_frame_header(data, amount, offset);
  const auto size = static_cast<std::size_t>(amount);
  const bool follows = f->used > 0 && offset == f->start + static_cast<sqlite3_int64>(f->used);
  if (f->used > 0 && (!follows || f->used + size > kGatherBytes)) {
    if (const int rc = write_pending(f); rc != SQLITE_OK) return rc;
  }
  if (size > kWriteBytes) return real_methods(f).xWrite(f->real, data, amount, offset);
  if (f->pending == nullptr) {
    f->pending = static_cast<unsigned char*>(std::malloc(kGatherBytes));
    if (f->pending == nullptr) return real_methods(f).xWrite(f->real, data, amount, offset);
  }
  if (f->used == 0) f->start = offset;
  std::memcpy(f->pending + f->used, data, size);
  f->used += size;
  // The commit frame's page is the transaction's last write before SQLite publishes it.
  return ends_transaction ? write_pending(f) : SQLITE_OK;
}

int log_read(sqlite3_file* file, void* out, int amount, sqlite3_int64 offset) {
  LogFile* f = log_file(file);
  if (overlaps_pending(f, offset, amount)) {
    if (const int rc = write_pending(f); rc != SQLITE_OK) return rc;
  }
  return real_methods(f).xRead(f->real, out, amount, offset);
}

int log_close(sqlite3_file* file) {
  LogFile* f = log_file(file);
  const int written = write_pending(f);
  const int rc = real_methods(f).xClose(f->real);
  std::free(f->pending);
  f->pending = nullptr;
  return written != SQLITE_OK ? written : rc;
}

int log_truncate(sqlite3_file* file, sqlite3_int64 size) {
  LogFile* f = log_file(file);
  if (const int rc = write_pending(f); rc != SQLITE_OK) return rc;
  return real_methods(f).xTruncate(f->real, size);
}

int log_sync(sqlite3_file* file, int flags) {
  LogFile* f = log_file(file);
  if (const int rc = write_pending(f); rc != SQLITE_OK) return rc;
  return real_methods(f).xSync(f->real, flags);
}

int log_file_size(sqlite3_file* file, sqlite3_int64* size) {
  LogFile* f = log_file(file);
  if (const int rc = write_pending(f); rc != SQLITE_OK) return rc;
  return real_methods(f).xFileSize(f->real, size);
}

int log_lock(sqlite3_file* file, int level) { return real_methods(log_file(file)).xLock(log_file(file)->real, level); }
int log_unlock(sqlite3_file* file, int level) {
  return real_methods(log_file(file)).xUnlock(log_file(file)->real, level);
}
int log_check_reserved(sqlite3_file* file, int* out) {
  return real_methods(log_file(file)).xCheckReservedLock(log_file(file)->real, out);
}

int log_file_control(sqlite3_file* file, int op, void* arg) {
  LogFile* f = log_file(file);
  if (const int rc = write_pending(f); rc != SQLITE_OK) return rc;
  return real_methods(f).xFileControl(f->real, op, arg);
}

int log_sector_size(sqlite3_file* file) { return real_methods(log_file(file)).xSectorSize(log_file(file)->real); }
int log_device_characteristics(sqlite3_file* file) {
  return real_methods(log_file(file)).xDeviceCharacteristics(log_file(file)->real);
}

// A log is opened with the gathering in front; any other file is the platform's own, placed at
// the start of the space SQLite gave (which is at least the platform's size).
int open_file(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* out_flags) {
  if ((flags & SQLITE_OPEN_WAL) == 0) return platform->xOpen(platform, name, file, flags, out_flags);
  LogFile* f = log_file(file);
  f->base.pMethods = nullptr;
  f->real = reinterpret_cast<sqlite3_file*>(f + 1);
  f->pending = nullptr;
  f->used = 0;
  f->start = 0;
  f->commit_page_next = false;
  std::memset(f->real, 0, static_cast<std::size_t>(platform->szOsFile));
  const int rc = platform->xOpen(platform, name, f->real, flags, out_flags);
  if (rc != SQLITE_OK) {
    // SQLite closes a file whose open failed only when it has methods: the platform's own, which
    // then close the platform's file.
    if (f->real->pMethods) real_methods(f).xClose(f->real);
    return rc;
  }
  f->base.pMethods = &log_methods;
  return SQLITE_OK;
}

// The rest of the file system is the platform's.
int delete_file(sqlite3_vfs*, const char* name, int sync_dir) { return platform->xDelete(platform, name, sync_dir); }
int access_file(sqlite3_vfs*, const char* name, int flags, int* out) {
  return platform->xAccess(platform, name, flags, out);
}
int full_pathname(sqlite3_vfs*, const char* name, int n, char* out) {
  return platform->xFullPathname(platform, name, n, out);
}
void* dl_open(sqlite3_vfs*, const char* name) { return platform->xDlOpen(platform, name); }
void dl_error(sqlite3_vfs*, int n, char* out) { platform->xDlError(platform, n, out); }
void (*dl_sym(sqlite3_vfs*, void* handle, const char* symbol))(void) {
  return platform->xDlSym(platform, handle, symbol);
}
void dl_close(sqlite3_vfs*, void* handle) { platform->xDlClose(platform, handle); }
int randomness(sqlite3_vfs*, int n, char* out) { return platform->xRandomness(platform, n, out); }
int sleep_for(sqlite3_vfs*, int micros) { return platform->xSleep(platform, micros); }
int current_time(sqlite3_vfs*, double* out) { return platform->xCurrentTime(platform, out); }
int last_error(sqlite3_vfs*, int n, char* out) {
  return platform->xGetLastError ? platform->xGetLastError(platform, n, out) : 0;
}
int current_time_int64(sqlite3_vfs*, sqlite3_int64* out) {
  if (platform->iVersion >= 2 && platform->xCurrentTimeInt64) return platform->xCurrentTimeInt64(platform, out);
  double days = 0;
  const int rc = platform->xCurrentTime(platform, &days);
  *out = static_cast<sqlite3_int64>(days * 86400000.0);
  return rc;
}

std::once_flag registered;

void register_gathered() {
  platform = sqlite3_vfs_find(nullptr);
  // The first version: the shared-memory index and memory mapping belong to the database file,
  // never to its log.
  log_methods.iVersion = 1;
  log_methods.xClose = log_close;
  log_methods.xRead = log_read;
  log_methods.xWrite = log_write;
  log_methods.xTruncate = log_truncate;
  log_methods.xSync = log_sync;
  log_methods.xFileSize = log_file_size;
  log_methods.xLock = log_lock;
  log_methods.xUnlock = log_unlock;
  log_methods.xCheckReservedLock = log_check_reserved;
  log_methods.xFileControl = log_file_control;
  log_methods.xSectorSize = log_sector_size;
  log_methods.xDeviceCharacteristics = log_device_characteristics;

  gathered.iVersion = 2;
  gathered.szOsFile = static_cast<int>(sizeof(LogFile)) + platform->szOsFile;
  gathered.mxPathname = platform->mxPathname;
  gathered.zName = "zub-gathered-wal";
  gathered.xOpen = open_file;
  gathered.xDelete = delete_file;
  gathered.xAccess = access_file;
  gathered.xFullPathname = full_pathname;
  gathered.xDlOpen = dl_open;
  gathered.xDlError = dl_error;
  gathered.xDlSym = dl_sym;
  gathered.xDlClose = dl_close;
  gathered.xRandomness = randomness;
  gathered.xSleep = sleep_for;
  gathered.xCurrentTime = current_time;
  gathered.xGetLastError = last_error;
  gathered.xCurrentTimeInt64 = current_time_int64;
  if (sqlite3_vfs_register(&gathered, 0) != SQLITE_OK) gathered.zName = nullptr;
}

}  // namespace wal_writes_impl

const char* gathered_wal_vfs() {
  std::call_once(wal_writes_impl::registered, wal_writes_impl::register_gathered);
  return wal_writes_impl::gathered.zName;
}

}  // namespace zub::db
