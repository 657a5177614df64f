// Creating a folder and its missing parents, with the project's own folders kept private.
// Pure functions over the file system; thread-safe.
#pragma once

#include <filesystem>
#include <system_error>

namespace zub {

// Creates `dir` and its missing parents; a folder named ".zub" is created readable by its owner
// only, the others with the usual permissions (less the umask). A folder that exists already, or
// one another process creates meanwhile, is no error; otherwise the errno of the failed mkdir.
std::error_code make_dirs(const std::filesystem::path& dir);

}  // namespace zub
