/*
 * Answers from a stored lookup function when one is set, and from the environment or the account
 * database otherwise; the function is copied out under a lock and run after its release.
 */
#include "common/home_dir.hpp"

#include <cerrno>
#include <cstdlib>
#include <vector>

#include <pwd.h>
#include <unistd.h>

#include "common/mutex.hpp"

namespace zub {
namespace home_dir_impl {

struct HomeLookup {
  Mutex mutex;
  std::function<std::optional<std::string>()> lookup GUARDED_BY(mutex);
};

HomeLookup& home_lookup() {
  static HomeLookup instance;
  return instance;
}

std::optional<std::string> standard_home_dir() {
  if (const char* home = std::getenv("HOME"); home && *home) return std::string(home);
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // ERANGE means the buffer was too small: it doubles, from 16384 for example, until it has
  // reached 1048576 bytes, and the try at that size is the last.
  while (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE && buffer.size() < (1u << 20)) {
    buffer.resize(buffer.size() * 2);
  }
  if (found && found->pw_dir && *found->pw_dir) return std::string(found->pw_dir);
  return std::nullopt;
}

}  // namespace home_dir_impl

std::optional<std::string> home_dir() {
  home_dir_impl::HomeLookup& h = home_dir_impl::home_lookup();
  std::function<std::optional<std::string>()> lookup;
  {
    // Only the copy is made under the lock, so a lookup may itself call set_home_dir_lookup
    // without a deadlock.
    MutexLock lock(h.mutex);
    lookup = h.lookup;
  }
  return lookup ? lookup() : home_dir_impl::standard_home_dir();
}

void set_home_dir_lookup(std::function<std::optional<std::string>()> lookup) {
  home_dir_impl::HomeLookup& h = home_dir_impl::home_lookup();
  MutexLock lock(h.mutex);
  h.lookup = std::move(lookup);
}

}  // namespace zub
