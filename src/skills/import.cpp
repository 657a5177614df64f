#include "skills/import.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "adapters/executor_registry.hpp"
#include "common/os_error.hpp"
#include "common/unique_fd.hpp"
#include "skills/agents.hpp"
#include "skills/folder_walk.hpp"
#include "skills/skill_name.hpp"
#include "skills/staging.hpp"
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

// Checks, without changing anything, that an entry can be put at its place in the existing
// target folder: no link on its way (the place must stay inside the target), folders where
// folders are needed and no folder where the file goes. `target_fd` is -1 when the target does
// not exist yet: then everything will be new.
std::optional<AppError> check_destination(int target_fd, const std::vector<std::string>& folders,
                                          const std::string& file_name, const std::string& path) {
  if (target_fd < 0) return std::nullopt;
  UniqueFd current(::fcntl(target_fd, F_DUPFD_CLOEXEC, 0));
  if (current.get() < 0) return AppError::Internal("Failed to create dir: " + os_error_text(errno));
  for (const auto& name : folders) {
    struct stat st {};
    if (::fstatat(current.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;  // new from here
    if (S_ISLNK(st.st_mode)) return AppError::BadRequest("Path escapes target directory: " + path);
    if (!S_ISDIR(st.st_mode)) return AppError::Internal("Failed to create dir: " + os_error_text(ENOTDIR));
    UniqueFd next(::openat(current.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) return AppError::Internal("Failed to create dir: " + os_error_text(errno));
    current = std::move(next);
  }
  struct stat st {};
  if (::fstatat(current.get(), file_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  if (S_ISLNK(st.st_mode)) return AppError::BadRequest("Path escapes target directory: " + path);
  if (S_ISDIR(st.st_mode)) return AppError::Internal("Failed to create file: " + os_error_text(EISDIR));
  return std::nullopt;
}

// Steps for one entry; the entry's data is the reader's current data. The file is written
// below the staging folder; the target folder is only looked at.
std::optional<AppError> extract_entry(ZipReader& reader, const ZipEntryInfo& entry, int staging_fd, int target_fd,
                                      bool flatten, Totals& totals) {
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
    return AppError::BadRequest("File too large in archive: " + file_name + " (" +
                                std::to_string(*entry.declared_size) + " bytes)");
  }

  std::vector<char> buffer(1 << 16);
  auto first = reader.read(buffer.data(), buffer.size());
  if (!first) return AppError::Internal("Failed to read zip entry: " + first.error());

  std::vector<std::string> folders;
  if (!flatten) folders.assign(entry.components.begin(), entry.components.end() - 1);
  if (auto refused = check_destination(target_fd, folders, file_name, path)) return refused;
  auto parent = open_parent(staging_fd, folders, path);
  if (!parent) return std::move(parent).error();
  UniqueFd out(::openat(parent->get(), file_name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (out.get() < 0) return AppError::Internal("Failed to create file: " + os_error_text(errno));

  // The bytes are counted here as they come, whatever the entry's header says: the reader's
  // own size check only runs at the entry's end.
  std::uint64_t copied = 0;
  std::size_t chunk = *first;
  while (chunk > 0) {
    // Never more than one byte past the bound.
    const std::uint64_t room = kMaxImportFileBytes + 1 - copied;
    const std::size_t take = chunk > room ? static_cast<std::size_t>(room) : chunk;
    if (auto w = write_all(out.get(), buffer.data(), take); !w) return AppError::Internal(os_error_text(w.error()));
    copied += take;
    if (copied > kMaxImportFileBytes) break;
    const std::uint64_t left = kMaxImportFileBytes + 1 - copied;
    auto n = reader.read(buffer.data(), left < buffer.size() ? static_cast<std::size_t>(left) : buffer.size());
    if (!n) return AppError::Internal(n.error());
    chunk = *n;
  }
  if (copied > kMaxImportFileBytes) {
    return AppError::BadRequest("File exceeds size limit during extraction: " + file_name + " (" +
                                std::to_string(copied) + " bytes)");
  }
  totals.bytes += copied;
  if (totals.bytes > kMaxImportTotalBytes) {
    return AppError::BadRequest("Total extracted size exceeds limit (" + std::to_string(kMaxImportTotalBytes) +
                                " bytes)");
  }
  ++totals.files;
  return std::nullopt;
}

// A fresh staging folder inside the skills folder, removed with its content when dropped
// unless it was moved away first.
class Staging {
 public:
  static Expected<Staging, AppError> create(const fs::path& skills_real) {
    static std::atomic<unsigned> next{0};
    for (int attempt = 0; attempt < 100; ++attempt) {
      fs::path path = skills_real / import_staging_name(::getpid(), next.fetch_add(1));
      if (::mkdir(path.c_str(), 0777) == 0) {
        UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (fd.get() < 0) {
          const int err = errno;
          std::error_code ignored;
          fs::remove_all(path, ignored);
          return unexpected(AppError::Internal("Failed to create target dir: " + os_error_text(err)));
        }
        return Staging(std::move(path), std::move(fd));
      }
      if (errno != EEXIST)
        return unexpected(AppError::Internal("Failed to create target dir: " + os_error_text(errno)));
    }
    return unexpected(AppError::Internal("Failed to create target dir: " + os_error_text(EEXIST)));
  }
  Staging(Staging&& other) noexcept : path_(std::exchange(other.path_, {})), fd_(std::move(other.fd_)) {}
  Staging& operator=(Staging&&) = delete;
  ~Staging() {
    if (path_.empty()) return;
    fd_.reset();
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }

  const fs::path& path() const { return path_; }
  int fd() const { return fd_.get(); }

 private:
  Staging(fs::path path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  fs::path path_;
  UniqueFd fd_;
};

// Moves every file of the staging folder to the same place below the target, creating the
// folders it needs; an existing file of that name is replaced.
std::optional<AppError> merge_into(int from_fd, int to_fd, const std::string& prefix) {
  UniqueFd listing(::openat(from_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (listing.get() < 0) return AppError::Internal("Failed to create file: " + os_error_text(errno));
  DIR* dir = ::fdopendir(listing.get());
  if (!dir) return AppError::Internal("Failed to create file: " + os_error_text(errno));
  listing.release();
  std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, ::closedir);
  std::vector<std::pair<std::string, bool>> entries;  // name, is a folder
  while (struct dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(from_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    entries.emplace_back(name, S_ISDIR(st.st_mode));
  }
  for (const auto& [name, is_folder] : entries) {
    const std::string path = prefix + name;
    if (!is_folder) {
      if (::renameat(from_fd, name.c_str(), to_fd, name.c_str()) != 0) {
        return AppError::Internal("Failed to create file: " + os_error_text(errno));
      }
      continue;
    }
    if (::mkdirat(to_fd, name.c_str(), 0777) != 0 && errno != EEXIST) {
      return AppError::Internal("Failed to create dir: " + os_error_text(errno));
    }
    UniqueFd to(::openat(to_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (to.get() < 0) {
      const int err = errno;
      if (err == ELOOP || is_link_at(to_fd, name))
        return AppError::BadRequest("Path escapes target directory: " + path);
      return AppError::Internal("Failed to create dir: " + os_error_text(err));
    }
    UniqueFd from(::openat(from_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (from.get() < 0) return AppError::Internal("Failed to create dir: " + os_error_text(errno));
    if (auto failed = merge_into(from.get(), to.get(), path + "/")) return failed;
  }
  return std::nullopt;
}

// Puts the staged files in place: the staging folder itself becomes the target when there is
// none yet (one rename), else its files are moved into the existing target.
std::optional<AppError> move_into_place(Staging& staging, const fs::path& target_real, const fs::path& skills_real) {
  std::error_code ec;
  if (!exists_no_follow(target_real)) {
    fs::create_directories(target_real.parent_path(), ec);
    if (ec) return AppError::Internal("Failed to create target dir: " + io_text(ec));
    if (::rename(staging.path().c_str(), target_real.c_str()) == 0) return std::nullopt;
    if (errno != EEXIST && errno != ENOTEMPTY) {
      return AppError::Internal("Failed to create target dir: " + os_error_text(errno));
    }
  }
  fs::create_directories(target_real, ec);
  if (ec) return AppError::Internal("Failed to create target dir: " + io_text(ec));
  // Looked at again: something may have put a link on the way since the first check.
  const fs::path resolved = fs::canonical(target_real, ec);
  if (ec) return AppError::Internal("Failed to resolve target dir: " + io_text(ec));
  if (!is_within(resolved, skills_real))
    return AppError::BadRequest("Invalid skill name: would escape skills directory");
  UniqueFd target_fd(::open(resolved.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (target_fd.get() < 0) return AppError::Internal("Failed to resolve target dir: " + os_error_text(errno));
  return merge_into(staging.fd(), target_fd.get(), "");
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
  const fs::path skills_real = fs::canonical(*skills_dir, ec);
  if (ec) return unexpected(AppError::Internal("Failed to resolve skills dir: " + io_text(ec)));
  // The whole path is checked before anything is created: the part of it that exists, links
  // resolved, must stay inside the skills folder, so a link on the way creates nothing outside.
  const fs::path target_real = fs::weakly_canonical(*skills_dir / fs::path(name), ec);
  if (ec) return unexpected(AppError::Internal("Failed to resolve target dir: " + io_text(ec)));
  if (!is_within(target_real, skills_real)) {
    return unexpected(AppError::BadRequest("Invalid skill name: would escape skills directory"));
  }
  UniqueFd target_fd;
  if (exists_no_follow(target_real)) {
    target_fd = UniqueFd(::open(target_real.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (target_fd.get() < 0) {
      const int err = errno;
      return unexpected(
          AppError::Internal("Failed to create target dir: " + os_error_text(err == ENOTDIR ? EEXIST : err)));
    }
  }

  // Every entry is written into a staging folder beside the target and moved into place only
  // when all of them were: a failure (or a kill) leaves the target as it was.
  auto staging = Staging::create(skills_real);
  if (!staging) return unexpected(std::move(staging).error());
  Totals totals;
  for (;;) {
    auto entry = (*reader)->next();
    if (!entry) return unexpected(AppError::Internal("Failed to read zip entry: " + entry.error()));
    if (!*entry) break;
    if (auto failed = extract_entry(**reader, **entry, staging->fd(), target_fd.get(), request.flatten, totals)) {
      return unexpected(std::move(*failed));
    }
  }
  if (auto failed = move_into_place(*staging, target_real, skills_real)) return unexpected(std::move(*failed));
  ImportResult result;
  result.skill_name = name;
  result.imported_files = totals.files;
  result.message = "Successfully imported " + std::to_string(totals.files) + " files";
  return result;
}

}  // namespace zub::skills
