/*
 * Creates a directory path recursively, parents first, stopping at the first error.
 */
#include "common/make_dirs.hpp"

#include <sys/stat.h>

#include <cerrno>

namespace zub {

std::error_code make_dirs(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (dir.empty() || fs::is_directory(dir, ec)) return {};
  // The root is its own parent, so this comparison ends the recursion at "/".
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto parent = make_dirs(dir.parent_path())) return parent;
  }
  mode_t mode = dir.filename() == ".zub" ? 0700 : 0777;
  if (::mkdir(dir.c_str(), mode) != 0) {
    // Saved first, because the is_directory call below may overwrite errno.
    int err = errno;
    if (err == EEXIST && fs::is_directory(dir, ec)) return {};
    return std::error_code(err, std::generic_category());
  }
  return {};
}

}  // namespace zub
