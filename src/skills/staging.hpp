// The staging folders that imports and syncs build beside their targets in an agent's skills
// folder, named after the process that owns them: their names, telling them from skills, and
// removing those left behind by a process that is gone (a killed server). Thread-safe.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zub::skills {

// ".import.{pid}.{n}": an import being extracted, moved into place once every entry is written.
std::string import_staging_name(pid_t pid, unsigned n);
// "{flat}.tmp.{pid}": the copy a sync builds; "{flat}.old.{pid}": the folder it replaces, moved
// aside until the copy is in place.
std::string sync_copy_name(std::string_view flat, pid_t pid);
std::string sync_aside_name(std::string_view flat, pid_t pid);

enum class StagingKind { import, sync_copy, sync_aside };

struct StagingName {
  StagingKind kind;
  pid_t pid;
  std::string flat;  // the target's folder name, for the sync names
};

// What a folder name stands for when it is one of the names above.
std::optional<StagingName> parse_staging_name(std::string_view name);

// True when the process exists (also when it belongs to another user).
bool process_exists(pid_t pid);

// Cleans one skills folder after processes that are gone: their import and sync copies are
// removed; a folder a sync moved aside goes back to its name when nothing took its place,
// else it is removed. Staging folders of running processes are left alone. Returns how many
// were cleaned.
unsigned remove_stale_staging(const std::filesystem::path& skills_dir);

// The same for the skills folder of every agent; logs what it cleaned.
void remove_stale_staging_everywhere();

}  // namespace zub::skills
