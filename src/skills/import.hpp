// Skill import: a ZIP archive from a request body extracted into one skill folder of one agent,
// every file kept inside that folder (the whole path checked before anything is created,
// parents created one by one, links refused, files opened without following links), hidden
// files skipped, with bounds of 50 MiB per file (declared and
// actual) and 200 MiB in total. Blocks on the file system; thread-safe (no shared state; two
// imports into one folder write their files independently).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/expected.hpp"
#include "common/json_codec.hpp"
#include "http/app_error.hpp"

namespace zub::skills {

inline constexpr std::uint64_t kMaxImportFileBytes = 52'428'800;
inline constexpr std::uint64_t kMaxImportTotalBytes = 209'715'200;

struct ImportRequest {
  std::string executor;
  std::optional<std::string> skill_name;  // "imported-skill" when absent
  bool flatten = true;
};

struct ImportResult {
  std::string skill_name;
  std::int32_t imported_files = 0;
  std::string message;  // "Successfully imported {} files"

  bool operator==(const ImportResult&) const = default;
};

// POST /xyz/skills/import. Entries are taken in the order of their data in the archive. All or
// nothing: the entries are written into a staging folder in the skills folder (see staging.hpp)
// and moved into place once every one was written; on any failure the staging folder is
// removed and the target is left as it was. A target that exists keeps its other files.
Expected<ImportResult, http::AppError> import_skill(const ImportRequest& request, std::string_view archive);

}  // namespace zub::skills

template <>
struct zub::json::Describe<zub::skills::ImportResult> {
  using T = zub::skills::ImportResult;
  static constexpr std::string_view name = "ImportResult";
  static constexpr auto fields = std::make_tuple(
      field("skill_name", &T::skill_name), field("imported_files", &T::imported_files), field("message", &T::message));
};
