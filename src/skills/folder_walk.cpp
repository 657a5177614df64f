/*
 * Supports the skill walks with loop detection, UTC time text, a bounded UTF-8 file read and an
 * existence test that sees links themselves.
 */
#include "skills/folder_walk.hpp"

#include <time.h>

#include <algorithm>

#include "common/file_read.hpp"
#include "common/utf8.hpp"

namespace zub::skills {

bool WalkPath::enter(const std::filesystem::path& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return false;
  const std::pair<dev_t, ino_t> id{st.st_dev, st.st_ino};
  // Identities are compared, not paths, since each turn of a link loop reaches the same folder by
  // a new, longer path.
  if (std::find(path_.begin(), path_.end(), id) != path_.end()) return false;
  path_.push_back(id);
  return true;
}

std::string file_time_text(const struct stat& st) {
  time_t seconds = st.st_mtim.tv_sec < 0 ? 0 : st.st_mtim.tv_sec;
  struct tm tm {};
  // tm_year counts from 1900, so 8099 (year 9999) is the last value accepted.
  if (!::gmtime_r(&seconds, &tm) || tm.tm_year + 1900 > 9999) return {};
  char buf[32];
  const auto n = ::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return std::string(buf, n);
}

std::optional<std::string> read_utf8_file(const std::filesystem::path& path) {
  RegularFileRead file = read_regular_file(path, kMaxSkillFileBytes);
  if (file.status != RegularFileStatus::ok || !is_valid_utf8(file.bytes)) return std::nullopt;
  return std::move(file.bytes);
}

bool exists_no_follow(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace zub::skills
