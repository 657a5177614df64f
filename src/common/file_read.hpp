// Reading a file, or its first bytes, into memory: the one read-to-the-end loop of the tree
// (retries interrupted reads, closes what it opened on every path). Files that other programs own
// (agents' folders) are read through the regular-file variant: opened without blocking, so a FIFO
// or a device never holds the caller, kept only when they are regular files, and read up to a
// size bound. Pure functions over the file system; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>

#include "common/expected.hpp"
#include "common/unique_fd.hpp"

namespace zub {

inline constexpr std::size_t kNoReadLimit = std::numeric_limits<std::size_t>::max();

// The bytes of `fd` from its current offset to its end, or its first `limit` bytes when it has
// more; the errno value of a failed read.
Expected<std::string, int> read_fd_to_end(int fd, std::size_t limit = kNoReadLimit);

// The bytes of the file at `path` (opened read-only), or its first `limit` bytes; the errno value
// of a failed open or read.
Expected<std::string, int> read_whole_file(const std::filesystem::path& path, std::size_t limit = kNoReadLimit);

enum class RegularFileStatus {
  ok,           // read (or opened) whole
  not_regular,  // a folder, FIFO, device or socket (links followed)
  too_large,    // more than the bound
  failed,       // could not be opened or read; `error` holds the errno value
};

struct RegularFileOpen {
  RegularFileStatus status = RegularFileStatus::failed;
  UniqueFd fd;             // open for reading when status is ok
  std::uint64_t size = 0;  // the size when it was opened
  int error = 0;
};

// Opens a regular file for reading (links followed) without waiting on a FIFO or a device.
RegularFileOpen open_regular_file(const std::filesystem::path& path);

struct RegularFileRead {
  RegularFileStatus status = RegularFileStatus::failed;
  std::string bytes;       // the whole file when status is ok
  std::uint64_t size = 0;  // its size; for too_large at least the bound plus one
  int error = 0;
};

// The whole regular file when it holds at most `max_bytes`; never reads more than one byte past
// the bound, also when the file grows while it is read.
RegularFileRead read_regular_file(const std::filesystem::path& path, std::uint64_t max_bytes);

}  // namespace zub
