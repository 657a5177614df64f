/*
 * Takes an exclusive flock on a file in the data folder without waiting, and tells a lock held
 * elsewhere (held true, no text) from every other failure (held false, with the system's reason).
 */
#include "server/server_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "common/os_error.hpp"
#include "server/run_server.hpp"

namespace zub::server {

Expected<UniqueFd, ServerLockError> lock_data_folder(const std::filesystem::path& folder) {
  if (auto ec = create_data_dir(folder.string())) {
    return unexpected(ServerLockError{false, "Failed to create " + folder.string() + ": " + os_error_text(ec.value())});
  }
  const std::filesystem::path path = folder / "server.lock";
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0)
    return unexpected(ServerLockError{false, "Failed to open " + path.string() + ": " + os_error_text(errno)});
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return unexpected(ServerLockError{true, {}});
    return unexpected(ServerLockError{false, "Failed to lock " + path.string() + ": " + os_error_text(errno)});
  }
  // The holder's process id, for whoever looks at the file.
  const std::string pid = std::to_string(::getpid()) + "\n";
  // Written only once the lock is ours, so a refused start leaves the holder's id intact. Emptied
  // first, or "99" written over "12345" would leave "45" on a second line.
  if (::ftruncate(fd.get(), 0) == 0) (void)!::pwrite(fd.get(), pid.data(), pid.size(), 0);
  return fd;
}

}  // namespace zub::server
