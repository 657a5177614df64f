// One server per data folder: an exclusive lock (flock) on "{folder}/server.lock", taken before
// any start-up step that writes and held by its descriptor for the server's whole life. The
// descriptor is close-on-exec, so no agent ever holds the lock after the server has gone.
#pragma once

#include <filesystem>
#include <string>

#include "common/expected.hpp"
#include "common/unique_fd.hpp"

namespace zub::server {

struct ServerLockError {
  bool held = false;  // another live process holds the lock
  std::string text;   // otherwise: why the lock file could not be opened or locked
};

// Creates the folder when missing (see create_data_dir), opens its lock file (0600, no link
// followed) and locks it without waiting. The lock lasts as long as the returned descriptor.
Expected<UniqueFd, ServerLockError> lock_data_folder(const std::filesystem::path& folder);

}  // namespace zub::server
