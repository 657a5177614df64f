#include "skills/import.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <vector>

#include "adapters/executor_registry.hpp"
#include "common/os_error.hpp"
#include "common/unique_fd.hpp"
#include "skills/agents.hpp"
#include "skills/skill_name.hpp"
#include "skills/zip_reader.hpp"

namespace zub::skills {

namespace import_impl {

namespace fs = std::filesystem;
using http::AppError;

std::string io_text(const std::error_code& ec) { return AppError::from_io(ec).message(); }

bool has_control_character(const std::string& text) {
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) return true;
  }
  return false;
}

// True when `inner` is `outer` or lies below it, compared component by component.
bool is_within(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

bool is_link_at(int dir_fd, const std::string& name) {
  struct stat st {};
  return ::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// The folder of the output file below the target, each missing folder created and every one
// opened without following a link, so nothing can lead out of the target.
Expected<UniqueFd, AppError> open_parent(int target_fd, const std::vector<std::string>& folders,
                                         const std::string& path) {
  UniqueFd current(::fcntl(target_fd, F_DUPFD_CLOEXEC, 0));
  if (current.get() < 0) return unexpected(AppError::Internal("Failed to create dir: " + os_error_text(errno)));
  for (const auto& name : folders) {
    if (::mkdirat(current.get(), name.c_str(), 0777) != 0 && errno != EEXIST) {
      return unexpected(AppError::Internal("Failed to create dir: " + os_error_text(errno)));
    }
    UniqueFd next(::openat(current.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) {
      const int err = errno;
      if (err == ELOOP || is_link_at(current.get(), name)) {
        return unexpected(AppError::BadRequest("Path escapes target directory: " + path));
      }
      return unexpected(AppError::Internal("Failed to create dir: " + os_error_text(err)));
    }
    current = std::move(next);
  }
  return current;
}

Expected<void, int> write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(errno);
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

struct Totals {
  std::int32_t files = 0;
  std::uint64_t bytes = 0;
};

// Steps for one entry; the entry's data is the reader's current data.
std::optional<AppError> extract_entry(ZipReader& reader, const ZipEntryInfo& entry, int target_fd, bool flatten,
                                       Totals& totals) {
  const std::string path = entry.path();
  if (has_control_character(path)) return AppError::BadRequest("Invalid path in archive: " + path);
  for (const auto& c : entry.components) {
    if (c == ".." || c.empty()) return AppError::BadRequest("Invalid path in archive: " + path);
  }
  if (entry.is_dir) return std::nullopt;
  if (entry.components.empty()) return std::nullopt;
  const std::string& file_name = entry.components.back();
  if (file_name.front() == '.') return std::nullopt;
  if (entry.is_link) return AppError::BadRequest("Links are not allowed in archive: " + path);
  if (entry.declared_size && *entry.declared_size > kMaxImportFileBytes) {
    return (AppError::BadRequest("File too large in archive: " + file_name + " (" +
                                           std::to_string(*entry.declared_size) + " bytes)"));
  }

  // The first block is read before anything is created, so an entry that cannot be read at all
  // (an unsupported method, encryption) leaves nothing behind.
  std::vector<char> buffer(1 << 16);
  auto first = reader.read(buffer.data(), buffer.size());
  if (!first) return AppError::Internal("Failed to read zip entry: " + first.error());

  std::vector<std::string> folders;
  if (!flatten) folders.assign(entry.components.begin(), entry.components.end() - 1);
  auto parent = open_parent(target_fd, folders, path);
  if (!parent) return std::move(parent).error();
  UniqueFd out(::openat(parent->get(), file_name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (out.get() < 0) {
    const int err = errno;
    if (err == ELOOP || is_link_at(parent->get(), file_name)) {
      return AppError::BadRequest("Path escapes target directory: " + path);
    }
    return AppError::Internal("Failed to create file: " + os_error_text(err));
  }
  auto discard = [&] {
    out.reset();
    ::unlinkat(parent->get(), file_name.c_str(), 0);
  };

  std::uint64_t copied = 0;
  std::size_t chunk = *first;
  for (;;) {
    if (chunk == 0) break;
    // Never more than one byte past the bound.
    const std::uint64_t room = kMaxImportFileBytes + 1 - copied;
    const std::size_t take = chunk > room ? static_cast<std::size_t>(room) : chunk;
    if (auto w = write_all(out.get(), buffer.data(), take); !w) {
      discard();
      return AppError::Internal(os_error_text(w.error()));
    }
    copied += take;
    if (copied > kMaxImportFileBytes) break;
    const std::uint64_t left = kMaxImportFileBytes + 1 - copied;
    auto n = reader.read(buffer.data(), left < buffer.size() ? static_cast<std::size_t>(left) : buffer.size());
    if (!n) {
      discard();
      return AppError::Internal(n.error());
    }
    chunk = *n;
  }
  if (copied > kMaxImportFileBytes) {
    discard();
    return (AppError::BadRequest("File exceeds size limit during extraction: " + file_name + " (" +
                                           std::to_string(copied) + " bytes)"));
  }
  totals.bytes += copied;
  if (totals.bytes > kMaxImportTotalBytes) {
    return (AppError::BadRequest("Total extracted size exceeds limit (" +
                                           std::to_string(kMaxImportTotalBytes) + " bytes)"));
  }
  ++totals.files;
  return std::nullopt;
}

}  // namespace import_impl

using namespace import_impl;

Expected<ImportResult, AppError> import_skill(const ImportRequest& request, std::string_view archive) {
  const auto type = parse_executor_type(request.executor);
  if (!type) return unexpected(AppError::BadRequest("Unknown executor: " + request.executor));
  const auto skills_dir = executor_skills_dir(*type);
  if (!skills_dir) return unexpected(AppError::BadRequest("No skills directory for this executor"));
  std::error_code ec;
  fs::create_directories(*skills_dir, ec);
  if (ec) return unexpected(AppError::Internal("Failed to create skills dir: " + io_text(ec)));

  auto reader = ZipReader::open(archive);
  if (!reader) return unexpected(AppError::BadRequest("Invalid zip archive: " + reader.error()));

  const std::string name = request.skill_name.value_or("imported-skill");
  if (auto refused = validate_skill_name(name)) return unexpected(std::move(*refused));
  const fs::path target = *skills_dir / fs::path(name);
  fs::create_directories(target, ec);
  if (ec) return unexpected(AppError::Internal("Failed to create target dir: " + io_text(ec)));
  const fs::path target_real = fs::canonical(target, ec);
  if (ec) return unexpected(AppError::Internal("Failed to resolve target dir: " + io_text(ec)));
  const fs::path skills_real = fs::canonical(*skills_dir, ec);
  if (ec) return unexpected(AppError::Internal("Failed to resolve skills dir: " + io_text(ec)));
  if (!is_within(target_real, skills_real)) {
    return unexpected(AppError::BadRequest("Invalid skill name: would escape skills directory"));
  }
  UniqueFd target_fd(::open(target_real.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (target_fd.get() < 0) return unexpected(AppError::Internal("Failed to resolve target dir: " + os_error_text(errno)));

  Totals totals;
  for (;;) {
    auto entry = (*reader)->next();
    if (!entry) return unexpected(AppError::Internal("Failed to read zip entry: " + entry.error()));
    if (!*entry) break;
    if (auto failed = extract_entry(**reader, **entry, target_fd.get(), request.flatten, totals)) {
      return unexpected(std::move(*failed));
    }
  }
  ImportResult result;
  result.skill_name = name;
  result.imported_files = totals.files;
  result.message = "Successfully imported " + std::to_string(totals.files) + " files";
  return result;
}

}  // namespace zub::skills
