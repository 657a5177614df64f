// Reading a file, or its first bytes, into memory: the one read-to-the-end loop of the tree
// (retries interrupted reads, closes what it opened on every path). Pure functions over the file
// system; thread-safe.
#pragma once

#include <cstddef>
#include <filesystem>
#include <limits>
#include <string>

#include "common/expected.hpp"

namespace zub {

inline constexpr std::size_t kNoReadLimit = std::numeric_limits<std::size_t>::max();

// The bytes of `fd` from its current offset to its end, or its first `limit` bytes when it has
// more; the errno value of a failed read.
Expected<std::string, int> read_fd_to_end(int fd, std::size_t limit = kNoReadLimit);

// The bytes of the file at `path` (opened read-only), or its first `limit` bytes; the errno value
// of a failed open or read.
Expected<std::string, int> read_whole_file(const std::filesystem::path& path, std::size_t limit = kNoReadLimit);

}  // namespace zub
