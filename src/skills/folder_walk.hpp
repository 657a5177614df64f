// Helpers of the walks over skill folders: the folders on the current path of a walk, so that
// a walk that follows links ends at a link loop, and the UTC time text of file times.
// WalkPath belongs to one walk on one thread; the functions are thread-safe.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zub::skills {

// The (device, inode) pairs of the folders a walk is inside. Entering a folder that is already
// on the path means a link has led back to it: the walk skips it instead of going round.
class WalkPath {
 public:
  // Enters the folder (links followed); false when it is already on the path or cannot be
  // looked at, and then nothing was entered.
  bool enter(const std::filesystem::path& folder);
  void leave() { path_.pop_back(); }

 private:
  std::vector<std::pair<dev_t, ino_t>> path_;
};

// Enters in the constructor and leaves in the destructor when it entered.
class WalkStep {
 public:
  WalkStep(WalkPath& walk, const std::filesystem::path& folder) : walk_(walk), entered_(walk.enter(folder)) {}
  ~WalkStep() {
    if (entered_) walk_.leave();
  }
  WalkStep(const WalkStep&) = delete;
  WalkStep& operator=(const WalkStep&) = delete;
  bool entered() const { return entered_; }

 private:
  WalkPath& walk_;
  bool entered_;
};

// A file's modification time as "%Y-%m-%dT%H:%M:%SZ" (whole seconds, UTC); a time before 1970
// counts as 1970-01-01T00:00:00Z; a time beyond the calendar gives empty text.
std::string file_time_text(const struct stat& st);

// The most that is read of one file of a skill: a larger file is refused, never held whole.
inline constexpr std::uint64_t kMaxSkillFileBytes = 52'428'800;

// The whole file as UTF-8 text; none when it cannot be read, is not a regular file (a FIFO is
// never waited on), holds more than kMaxSkillFileBytes or is not valid UTF-8.
std::optional<std::string> read_utf8_file(const std::filesystem::path& path);

// True when something (a link included, without following it) is at `path`.
bool exists_no_follow(const std::filesystem::path& path);

}  // namespace zub::skills
