#include "skills/export.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>

#include "adapters/executor_registry.hpp"
#include "common/os_error.hpp"
#include "common/unique_fd.hpp"
#include "common/utf8.hpp"
#include "skills/agents.hpp"
#include "skills/folder_walk.hpp"
#include "skills/skill_name.hpp"

namespace zub::skills {

namespace export_impl {

namespace fs = std::filesystem;

Expected<std::string, std::string> read_file(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return unexpected(os_error_text(errno));
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(os_error_text(errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

Expected<void, std::string> add_dir(ZipWriter& writer, const fs::path& folder, const std::string& prefix,
                                    const ZipEntryOptions& options, WalkPath& walk) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return {};
  WalkStep step(walk, folder);
  if (!step.entered()) return {};  // a link back to a folder on the current path
  fs::directory_iterator it(folder, ec);
  if (ec) return unexpected(http::AppError::from_io(ec).message());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return unexpected(http::AppError::from_io(ec).message());
    const fs::path entry = it->path();
    const std::string name = prefix + "/" + decode_utf8_lossy(entry.filename().native());
    std::error_code type_ec;
    if (fs::is_directory(entry, type_ec)) {
      ZUB_TRY(add_dir(writer, entry, name, options, walk));
      continue;
    }
    ZUB_ASSIGN_OR_RETURN(auto bytes, read_file(entry));
    ZUB_TRY(writer.add_file(name, bytes, options));
  }
  if (ec) return unexpected(http::AppError::from_io(ec).message());
  return {};
}

}  // namespace export_impl

using namespace export_impl;

Expected<void, std::string> add_dir_to_zip(ZipWriter& writer, const fs::path& folder, const std::string& prefix,
                                           const ZipEntryOptions& options) {
  WalkPath walk;
  return add_dir(writer, folder, prefix, options, walk);
}

Expected<std::string, http::AppError> export_skill(std::string_view executor, std::string_view skill_name) {
  using http::AppError;
  const auto type = parse_executor_type(executor);
  if (!type) return unexpected(AppError::BadRequest("Unknown executor: " + std::string(executor)));
  const auto dir = executor_skills_dir(*type);
  if (!dir) return unexpected(AppError::BadRequest("No skills directory for this executor"));
  if (auto refused = validate_skill_name(skill_name)) return unexpected(std::move(*refused));
  const fs::path folder = *dir / fs::path(std::string(skill_name));
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return unexpected(AppError::NotFound());

  ZipWriter writer;
  ZipEntryOptions options;
  options.unix_mode = 0644;
  options.modified = std::chrono::system_clock::now();
  if (auto added = add_dir_to_zip(writer, folder, std::string(skill_name), options); !added) {
    return unexpected(AppError::Internal("Failed to create archive: " + added.error()));
  }
  auto archive = writer.finish();
  if (!archive) return unexpected(AppError::Internal("Failed to finish archive: " + archive.error()));
  return std::move(*archive);
}

}  // namespace zub::skills
