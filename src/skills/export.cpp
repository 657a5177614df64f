#include "skills/export.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <system_error>

#include "adapters/executor_registry.hpp"
#include "common/file_read.hpp"
#include "common/os_error.hpp"
#include "common/utf8.hpp"
#include "skills/agents.hpp"
#include "skills/folder_walk.hpp"
#include "skills/skill_name.hpp"

namespace zub::skills {

namespace export_impl {

namespace fs = std::filesystem;

// Why a walk stopped: a file above the bound, or the system's or the writer's text.
struct AddFailure {
  bool too_large = false;
  std::string text;
};

AddFailure failure(std::string text) { return AddFailure{false, std::move(text)}; }

Expected<void, AddFailure> add_dir(ZipWriter& writer, const fs::path& folder, const std::string& prefix,
                                   const ZipEntryOptions& options, WalkPath& walk) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return {};
  WalkStep step(walk, folder);
  if (!step.entered()) return {};  // a link back to a folder on the current path
  fs::directory_iterator it(folder, ec);
  if (ec) return unexpected(failure(http::AppError::from_io(ec).message()));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return unexpected(failure(http::AppError::from_io(ec).message()));
    const fs::path entry = it->path();
    const std::string file_name = decode_utf8_lossy(entry.filename().native());
    const std::string name = prefix + "/" + file_name;
    std::error_code type_ec;
    if (fs::is_directory(entry, type_ec)) {
      ZUB_TRY(add_dir(writer, entry, name, options, walk));
      continue;
    }
    // Only regular files are packed: a FIFO, device or socket has no content to give and is
    // left out rather than waited on.
    RegularFileRead file = read_regular_file(entry, kMaxSkillFileBytes);
    switch (file.status) {
      case RegularFileStatus::ok:
        break;
      case RegularFileStatus::not_regular:
        continue;
      case RegularFileStatus::too_large:
        return unexpected(
            AddFailure{true, "File too large: " + file_name + " (" + std::to_string(file.size) + " bytes)"});
      case RegularFileStatus::failed:
        return unexpected(failure(os_error_text(file.error)));
    }
    if (auto added = writer.add_file(name, file.bytes, options); !added) return unexpected(failure(added.error()));
  }
  if (ec) return unexpected(failure(http::AppError::from_io(ec).message()));
  return {};
}

Expected<void, AddFailure> add_dir_walk(ZipWriter& writer, const fs::path& folder, const std::string& prefix,
                                        const ZipEntryOptions& options) {
  WalkPath walk;
  return add_dir(writer, folder, prefix, options, walk);
}

}  // namespace export_impl

using namespace export_impl;

Expected<std::string, http::AppError> export_skill(std::string_view executor, std::string_view skill_name) {
  using http::AppError;
  const auto type = parse_executor_type(executor);
  if (!type) return unexpected(AppError::BadRequest("Unknown executor: " + std::string(executor)));
  const auto dir = executor_skills_dir(*type);
  if (!dir) return unexpected(AppError::BadRequest("No skills directory for this executor"));
  if (auto refused = validate_skill_name(skill_name)) return unexpected(std::move(*refused));
  // The entries are named after the skill: an empty name (or one ending in "." or "/") would
  // pack the skills folder itself under names that begin with "/".
  if (auto refused = validate_flat_name(skill_name)) return unexpected(std::move(*refused));
  const fs::path folder = *dir / fs::path(std::string(skill_name));
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return unexpected(AppError::NotFound());

  ZipWriter writer;
  ZipEntryOptions options;
  options.unix_mode = 0644;
  options.modified = std::chrono::system_clock::now();
  if (auto added = add_dir_walk(writer, folder, std::string(skill_name), options); !added) {
    if (added.error().too_large) return unexpected(AppError::BadRequest(std::move(added.error().text)));
    return unexpected(AppError::Internal("Failed to create archive: " + added.error().text));
  }
  auto archive = writer.finish();
  if (!archive) return unexpected(AppError::Internal("Failed to finish archive: " + archive.error()));
  return std::move(*archive);
}

}  // namespace zub::skills
