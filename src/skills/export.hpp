// Skill export: one skill folder of one agent packed into a ZIP archive built in memory, one
// Deflate entry per file, named "{skill_name}/{path}", mode 644, stamped with the moment the
// export started. Blocks on the file system; thread-safe (no shared state).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/expected.hpp"
#include "http/app_error.hpp"
#include "skills/zip_writer.hpp"

namespace zub::skills {

// GET /xyz/skills/export: the archive's bytes, or "Unknown executor: {}", "No skills directory
// for this executor", the skill-name checks (an empty name or one that does not end in a folder
// name is refused), NotFound, "File too large: {name} ({n} bytes)" (400) for a file above
// 50 MiB, "Failed to create archive: {}", "Failed to finish archive: {}". A name that is a plain
// file gives an archive without entries. Files that are not regular (FIFOs, devices) are left
// out.
Expected<std::string, http::AppError> export_skill(std::string_view executor, std::string_view skill_name);

}  // namespace zub::skills
