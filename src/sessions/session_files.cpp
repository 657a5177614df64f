#include "sessions/session_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/file_read.hpp"
#include "common/utf8.hpp"

namespace zub::session {
namespace session_files_impl {

constexpr std::size_t kChunk = 256 * 1024;
// A buffer that grew past this for one long line is given back after the file.
constexpr std::size_t kKeepCapacity = 4 * 1024 * 1024;

// One reading buffer per thread, reused from file to file; a reader opened while another one
// of the same thread is alive gets a buffer of its own.
struct ThreadBuffer {
  std::string bytes;
  bool busy = false;
};
ThreadBuffer& thread_buffer() {
  thread_local ThreadBuffer buffer;
  return buffer;
}

// Opens a regular file (links followed) for reading; -1 for anything else. O_NONBLOCK keeps a
// FIFO from blocking the open; it is refused by the type check right after.
int open_regular(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace session_files_impl

using namespace session_files_impl;

bool utf8_ok(std::string_view bytes) {
  const char* p = bytes.data();
  std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    if (i + 8 <= n) {
      std::uint64_t word;
      std::memcpy(&word, p + i, 8);
      if ((word & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    if (static_cast<unsigned char>(p[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = utf8_sequence_length(bytes, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::uint64_t file_size_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

std::optional<FileStamp> file_stamp(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return FileStamp{st.st_dev, st.st_ino, static_cast<std::uint64_t>(st.st_size),
                   static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

bool path_exists(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool is_plain_file(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_folder(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<FolderId> folder_id(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FolderId{st.st_dev, st.st_ino};
}

std::optional<std::vector<DirEntry>> list_folder(const fs::path& path) {
  DIR* dir = ::opendir(path.c_str());
  if (!dir) return std::nullopt;
  std::vector<DirEntry> out;
  for (;;) {
    errno = 0;
    struct dirent* e = ::readdir(dir);
    if (!e) break;  // the end, or a failure that ends the listing
    std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    out.push_back(DirEntry{std::string(name), path / std::string(name), e->d_type});
  }
  ::closedir(dir);
  return out;
}

bool entry_is_folder(const DirEntry& entry) {
  if (entry.type == DT_DIR) return true;
  if (entry.type != DT_LNK && entry.type != DT_UNKNOWN) return false;
  return is_folder(entry.path);
}

LineReader::LineReader(const fs::path& path, bool check_utf8)
    : borrowed_(!thread_buffer().busy), buf_(borrowed_ ? thread_buffer().bytes : own_), check_utf8_(check_utf8) {
  if (borrowed_) thread_buffer().busy = true;
  fd_ = open_regular(path);
  if (fd_ < 0) {
    status_ = ReadStatus::unreadable;
    done_ = true;
    return;
  }
  ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
  if (buf_.size() < kChunk) buf_.resize(kChunk);
}

LineReader::~LineReader() {
  if (fd_ >= 0) ::close(fd_);
  if (buf_.capacity() > kKeepCapacity) {
    buf_.clear();
    buf_.shrink_to_fit();
  }
  if (borrowed_) thread_buffer().busy = false;
}

bool LineReader::fill() {
  // Move the unfinished line to the front, grow when it fills the buffer, then read.
  if (begin_ > 0) {
    std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    scan_ -= begin_;
    begin_ = 0;
  }
  // The pending line is at most kMaxLineBytes here (longer ones are dropped by next()), so the
  // buffer never grows past the bound and one chunk.
  if (buf_.size() - end_ < kChunk / 4)
    buf_.resize(std::min(std::max(buf_.size() * 2, end_ + kChunk), kMaxLineBytes + kChunk));
  for (;;) {
    ssize_t n = ::read(fd_, buf_.data() + end_, buf_.size() - end_);
    if (n < 0) {
      if (errno == EINTR) continue;
      status_ = ReadStatus::unreadable;
      return false;
    }
    if (n == 0) eof_ = true;
    end_ += static_cast<std::size_t>(n);
    return true;
  }
}

std::optional<std::string_view> LineReader::next() {
  while (!done_) {
    const char* base = buf_.data();
    const void* nl = scan_ < end_ ? std::memchr(base + scan_, '\n', end_ - scan_) : nullptr;
    std::string_view line;
    if (nl) {
      std::size_t at = static_cast<std::size_t>(static_cast<const char*>(nl) - base);
      if (skipping_ || at - begin_ > kMaxLineBytes) {  // the end of a line that is too long
        begin_ = scan_ = at + 1;
        skipping_ = false;
        continue;
      }
      line = std::string_view(base + begin_, at - begin_);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      begin_ = scan_ = at + 1;
    } else if (eof_) {
      done_ = true;
      if (skipping_ || begin_ == end_ || end_ - begin_ > kMaxLineBytes) return std::nullopt;
      line = std::string_view(base + begin_, end_ - begin_);
      begin_ = scan_ = end_;
    } else {
      scan_ = end_;
      // A line longer than the bound is dropped as it is read, never held whole.
      if (end_ - begin_ > kMaxLineBytes) skipping_ = true;
      if (skipping_) begin_ = scan_ = end_ = 0;
      if (!fill()) {
        done_ = true;
        return std::nullopt;
      }
      continue;
    }
    if (check_utf8_ && !utf8_ok(line)) {
      status_ = ReadStatus::not_utf8;
      done_ = true;
      return std::nullopt;
    }
    return line;
  }
  return std::nullopt;
}

std::optional<std::string> read_text_file(const fs::path& path) {
  RegularFileRead file = read_regular_file(path, kMaxDocumentBytes);
  if (file.status != RegularFileStatus::ok || !utf8_ok(file.bytes)) return std::nullopt;
  return std::move(file.bytes);
}

}  // namespace zub::session
