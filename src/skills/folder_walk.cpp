#include "skills/folder_walk.hpp"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/unique_fd.hpp"
#include "common/utf8.hpp"

namespace zub::skills {

bool WalkPath::enter(const std::filesystem::path& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return false;
  const std::pair<dev_t, ino_t> id{st.st_dev, st.st_ino};
  if (std::find(path_.begin(), path_.end(), id) != path_.end()) return false;
  path_.push_back(id);
  return true;
}

std::string file_time_text(const struct stat& st) {
  time_t seconds = st.st_mtim.tv_sec < 0 ? 0 : st.st_mtim.tv_sec;
  struct tm tm {};
  if (!::gmtime_r(&seconds, &tm) || tm.tm_year + 1900 > 9999) return {};
  char buf[32];
  const auto n = ::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return std::string(buf, n);
}

std::optional<std::string> read_utf8_file(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  if (!is_valid_utf8(out)) return std::nullopt;
  return out;
}

}  // namespace zub::skills
