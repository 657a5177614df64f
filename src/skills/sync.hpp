// Skill sync: one skill folder of one agent copied, flattened, into the skills folders of other
// agents, replacing a folder of the same name there. Blocks on the file system; thread-safe:
// syncs run one at a time in the process (they share the temporary folder names).
#pragma once

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "common/expected.hpp"
#include "common/json_codec.hpp"
#include "http/app_error.hpp"

namespace zub::skills {

struct SyncRequest {
  std::string source_executor;
  std::string skill_name;
  std::vector<std::string> target_executors;

  bool operator==(const SyncRequest&) const = default;
};

// POST /xyz/skills/sync. The checks before any target ("Unknown executor: {}", "No skills
// directory for source executor", the skill-name checks, NotFound for a missing source), then
// per target in order: the flat copy goes into "{flat}.tmp.{pid}" (see staging.hpp: what a killed
// sync leaves is cleaned at the next start), an existing target folder is
// moved aside to "{flat}.old.{pid}", the copy is moved in and the old folder deleted; on a
// failure the old folder is moved back. Per-target failures are collected; a target skills
// folder that cannot be created ends the request ("Failed to create target dir: {}").
// Success text: "Synced '{name}' (flattened) to: {a (flat), ...}" plus " | Errors: {x; y}";
// when nothing was synced and something failed, Internal with the errors joined by "; ".
Expected<std::string, http::AppError> sync_skill(const SyncRequest& request);

// Copies every regular file below `source` (links to folders followed, a link loop walked once)
// directly into `destination`, content and permission bits, replacing files of the same name;
// the later of two same-named files wins. The first failure stops the copy and is returned.
Expected<void, std::error_code> copy_dir_recursive_flat(const std::filesystem::path& source,
                                                        const std::filesystem::path& destination);

}  // namespace zub::skills

template <>
struct zub::json::Describe<zub::skills::SyncRequest> {
  using T = zub::skills::SyncRequest;
  static constexpr std::string_view name = "SyncRequest";
  static constexpr auto fields =
      std::make_tuple(field("source_executor", &T::source_executor), field("skill_name", &T::skill_name),
                      field("target_executors", &T::target_executors));
};
