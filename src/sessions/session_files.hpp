// File-system helpers of the session readers: streaming a transcript line by line without
// holding the file, reading small documents whole, listing folders in the order the operating
// system gives, and running per-file work on several threads at once.
//
// Only regular files are read (links followed): a folder, FIFO or device that carries a session
// name reads as unreadable instead of blocking or never ending. No helper throws on file-system
// errors; every failure is reported as a value. Thread-safe; each LineReader belongs to one
// thread.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <algorithm>
#include <functional>
#include <mutex>
#include <system_error>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/mutex.hpp"
#include "common/thread_name.hpp"
#include "sessions/json_view.hpp"

namespace zub::session {

namespace fs = std::filesystem;

// True when `bytes` is well-formed UTF-8 (fast for ASCII).
bool utf8_ok(std::string_view bytes);

// Size in bytes from the metadata, links followed; 0 when the metadata cannot be read.
std::uint64_t file_size_of(const fs::path& path);
// True when the metadata lookup (links followed) succeeds.
bool path_exists(const fs::path& path);
// True when the path is a regular file (links followed).
bool is_plain_file(const fs::path& path);
// True when the path is a folder (links followed).
bool is_folder(const fs::path& path);

// A folder's identity, for ending walks that meet a link loop.
struct FolderId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FolderId&) const = default;
};
std::optional<FolderId> folder_id(const fs::path& path);

// What tells one version of a file from the next: a rewrite or an append changes the size or
// the modification time (nanoseconds), a replacement the inode.
struct FileStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};
// The stamp of a regular file (links followed); none for anything else or when it cannot be read.
std::optional<FileStamp> file_stamp(const fs::path& path);

// What a reader worked out from a whole file, kept per path for as long as the file keeps its
// stamp, so a listing reads only the files that changed since the last one. Bounded: when full,
// it starts again empty. Thread-safe.
template <class V>
class FileSummaryCache {
 public:
  explicit FileSummaryCache(std::size_t max_entries = 20000) : max_entries_(max_entries) {}

  std::optional<V> find(const fs::path& path, const FileStamp& stamp) const {
    MutexLock lock(mutex_);
    auto it = entries_.find(path.native());
    if (it == entries_.end() || !(it->second.first == stamp)) return std::nullopt;
    return it->second.second;
  }
  void store(const fs::path& path, const FileStamp& stamp, V value) {
    MutexLock lock(mutex_);
    if (entries_.size() >= max_entries_ && !entries_.count(path.native())) entries_.clear();
    entries_.insert_or_assign(path.native(), std::pair<FileStamp, V>(stamp, std::move(value)));
  }

 private:
  const std::size_t max_entries_;
  mutable Mutex mutex_;
  std::unordered_map<std::string, std::pair<FileStamp, V>> entries_ GUARDED_BY(mutex_);
};

// Reads `path` through `summarise` unless `cache` holds a summary for its current stamp. A file
// that changed while it was read is summarised but not kept. `size` gets the file's size.
template <class V, class F>
V summarise_cached(FileSummaryCache<V>& cache, const fs::path& path, std::uint64_t& size, F&& summarise) {
  const std::optional<FileStamp> before = file_stamp(path);
  if (before) {
    if (auto hit = cache.find(path, *before)) {
      size = before->size;
      return std::move(*hit);
    }
  }
  V value = summarise();
  const std::optional<FileStamp> after = file_stamp(path);
  size = after ? after->size : 0;
  if (before && after && *before == *after) cache.store(path, *after, value);
  return value;
}

// One folder entry: its name as raw bytes and its full path.
struct DirEntry {
  std::string name;
  fs::path path;
  unsigned char type = 0;  // d_type as listed (DT_UNKNOWN when the file system does not say)
};
// The entries of a folder except "." and "..", in listing order; none when it cannot be listed.
std::optional<std::vector<DirEntry>> list_folder(const fs::path& path);
// True when the entry is a folder, links followed (uses d_type when it is conclusive).
bool entry_is_folder(const DirEntry& entry);

// The most that is held of one file: a longer line of a transcript is skipped (as a line that
// is not JSON would be), a larger document reads as unreadable.
inline constexpr std::size_t kMaxLineBytes = 50u << 20;
inline constexpr std::size_t kMaxDocumentBytes = 50u << 20;

enum class ReadStatus { ok, unreadable, not_utf8 };

// Reads a file line by line through a buffer that only grows for a longer line, up to
// kMaxLineBytes: a longer line is passed over without being held. Lines are split at "\n"; one
// "\r" before a "\n" is removed; a last line without "\n" counts. Every line is
// checked to be UTF-8: the first one that is not ends the reading with not_utf8.
class LineReader {
 public:
  // Without `check_utf8` the lines are handed over unchecked: the caller checks them.
  explicit LineReader(const fs::path& path, bool check_utf8 = true);
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The next line (valid until the next call), or none at the end or on a failure.
  std::optional<std::string_view> next();
  // ok while reading and after a clean end; unreadable when the file could not be opened or a
  // read failed; not_utf8 when a line was not UTF-8.
  ReadStatus status() const { return status_; }

 private:
  bool fill();

  int fd_ = -1;
  bool borrowed_;  // buf_ is the thread's shared buffer
  std::string own_;
  std::string& buf_;
  std::size_t begin_ = 0;  // start of the unconsumed bytes
  std::size_t end_ = 0;    // end of the bytes read
  std::size_t scan_ = 0;   // where the search for "\n" goes on
  bool eof_ = false;
  bool done_ = false;
  bool skipping_ = false;  // inside a line longer than kMaxLineBytes
  bool check_utf8_ = true;
  ReadStatus status_ = ReadStatus::ok;
};

// Calls on_value(const JsonView&) for every line that is one JSON value (others are skipped),
// checking each line's UTF-8 in the same pass as its JSON; returns how the reading ended.
template <class F>
ReadStatus for_each_json_line(const fs::path& path, F&& on_value) {
  LineReader reader(path, false);
  while (auto line = reader.next()) {
    bool utf8 = false;
    auto value = JsonView::parse_line(*line, utf8);
    if (!utf8) return ReadStatus::not_utf8;
    if (value) on_value(*value);
  }
  return reader.status();
}

// The whole file as UTF-8 text; none when it cannot be read, holds more than
// kMaxDocumentBytes or is not UTF-8.
std::optional<std::string> read_text_file(const fs::path& path);

// Runs jobs[i]() for every i on up to `threads` threads (0: one per core) and returns the
// results in job order. An exception of a job is rethrown here after every thread has ended.
template <class R>
std::vector<R> run_parallel(const std::vector<std::function<R()>>& jobs, unsigned threads = 0) {
  std::vector<R> results(jobs.size());
  if (jobs.empty()) return results;
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  if (threads > jobs.size()) threads = static_cast<unsigned>(jobs.size());
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  Mutex failure_mutex;
  std::exception_ptr failure;  // the first one, set under failure_mutex; read after the joins
  auto work = [&] {
    for (;;) {
      std::size_t i = next.fetch_add(1);
      if (i >= jobs.size() || failed.load()) return;
      try {
        results[i] = jobs[i]();
      } catch (...) {
        MutexLock lock(failure_mutex);
        if (!failure) failure = std::current_exception();
        failed = true;
        return;
      }
    }
  };
  std::vector<std::thread> pool;
  for (unsigned t = 1; t < threads; ++t) {
    try {
      pool.emplace_back([&work] {
        name_this_thread("zub-sessions");
        work();
      });
    } catch (const std::system_error&) {
      break;  // no more threads to be had: the ones running share the work
    }
  }
  work();
  for (auto& t : pool) t.join();
  if (failure) std::rethrow_exception(failure);
  return results;
}

}  // namespace zub::session
