/*
 * Builds and parses the names of staging folders, and uses the process id inside them to tell
 * leftovers from work in progress. Cleanup parses each entry of a skills folder, passes over
 * ordinary names and those whose process still exists, then restores or deletes the rest. The
 * builders and parse_staging_name must agree on the format, or leftovers would go unrecognised.
 */
#include "skills/staging.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <system_error>

#include "common/log.hpp"
#include "skills/agents.hpp"
#include "skills/folder_walk.hpp"

namespace zub::skills {

namespace staging_impl {

namespace fs = std::filesystem;

std::optional<pid_t> parse_pid(std::string_view text) {
  if (text.empty() || text.size() > 10) return std::nullopt;
  long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars accepts a minus sign, and kill gives zero and negative ids a meaning beyond a
  // single process, so both are refused.
  if (ec != std::errc() || end != text.data() + text.size() || value <= 0) return std::nullopt;
  return static_cast<pid_t>(value);
}

bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace staging_impl

using namespace staging_impl;

std::string import_staging_name(pid_t pid, unsigned n) {
  return ".import." + std::to_string(pid) + "." + std::to_string(n);
}

std::string sync_copy_name(std::string_view flat, pid_t pid) {
  return std::string(flat) + ".tmp." + std::to_string(pid);
}

std::string sync_aside_name(std::string_view flat, pid_t pid) {
  return std::string(flat) + ".old." + std::to_string(pid);
}

std::optional<StagingName> parse_staging_name(std::string_view name) {
  constexpr std::string_view kImport = ".import.";
  if (name.starts_with(kImport)) {
    // For ".import.812.3" the rest is "812.3": the process id is 812, and the counter must be all
    // digits.
    const std::string_view rest = name.substr(kImport.size());
    const auto dot = rest.find('.');
    if (dot == std::string_view::npos || !all_digits(rest.substr(dot + 1))) return std::nullopt;
    auto pid = parse_pid(rest.substr(0, dot));
    if (!pid) return std::nullopt;
    return StagingName{StagingKind::import, *pid, {}};
  }
  for (auto [marker, kind] : {std::pair{std::string_view(".tmp."), StagingKind::sync_copy},
                              std::pair{std::string_view(".old."), StagingKind::sync_aside}}) {
    // Searching from the end lets the skill's own name hold the marker: "a.tmp.b.tmp.7" gives
    // "a.tmp.b" and 7. A marker at position 0 would leave no target name, so it doesn't count.
    const auto at = name.rfind(marker);
    if (at == std::string_view::npos || at == 0) continue;
    auto pid = parse_pid(name.substr(at + marker.size()));
    if (!pid) continue;
    return StagingName{kind, *pid, std::string(name.substr(0, at))};
  }
  return std::nullopt;
}

// Signal 0 delivers nothing and only tests the target; EPERM means the process is there but may
// not be signalled.
bool process_exists(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

unsigned remove_stale_staging(const fs::path& skills_dir) {
  std::error_code ec;
  fs::directory_iterator it(skills_dir, ec);
  if (ec) return 0;
  unsigned cleaned = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path entry = it->path();
    const auto staging = parse_staging_name(entry.filename().native());
    // The calling process exists too, so its own staging folders are kept.
    if (!staging || process_exists(staging->pid)) continue;
    // Kept apart from ec, so that one entry that can't be cleaned is logged and skipped without
    // ending the walk.
    std::error_code step_ec;
    if (staging->kind == StagingKind::sync_aside && !exists_no_follow(skills_dir / staging->flat)) {
      // Killed between moving the old folder aside and moving the copy in: the old one is all
      // there is.
      fs::rename(entry, skills_dir / staging->flat, step_ec);
    } else {
      fs::remove_all(entry, step_ec);
    }
    if (step_ec) {
      ZLOG_WARN("zub::skills", "could not clean up {}: {}", path_text(entry), step_ec.message());
      continue;
    }
    ZLOG_INFO("zub::skills", "cleaned up {} left by process {}", path_text(entry), staging->pid);
    ++cleaned;
  }
  return cleaned;
}

void remove_stale_staging_everywhere() {
  for (const auto& agent : listing_order()) {
    // Agents without a skills folder are passed over.
    if (auto dir = executor_skills_dir(agent.type)) remove_stale_staging(*dir);
  }
}

}  // namespace zub::skills
