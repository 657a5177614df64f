/*
 * Copies the open database into a folder of dated .db files, trims that folder to the configured
 * count, and lists, finds and names its files for download. Both backup entry points go through
 * copy_into_backup_dir and then cleanup_old_backups, so a failed copy costs no older backup.
 * Cleanup and listing start from the same candidate_paths but judge differently: cleanup ranks by
 * birth time and follows links, the listing sorts by name and takes regular files only. The
 * functions hold no state in memory between calls; they share the folder and the configuration
 * file.
 */
#include "backup/backup.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "common/cron.hpp"
#include "common/file_read.hpp"
#include "common/make_dirs.hpp"
#include "common/os_error.hpp"
#include "common/utf8.hpp"
#include "db/database.hpp"

namespace zub::backup {

namespace backup_files_impl {

namespace fs = std::filesystem;

// Drops the fraction of the second: 07:08:09.9 UTC on 5 March 2024 with "zub-backup-" gives
// "zub-backup-20240305-070809.db". The fixed-width fields make byte order equal time order for one
// prefix. Two calls within the same second give the same name.
std::string utc_name(std::string_view prefix, TimePoint t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  ::gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return std::string(prefix) + buf + ".db";
}

// In these two categories the value is an errno number, which os_error_text can word; the numbers
// of other categories mean something else.
std::string os_text(const std::error_code& ec) {
  return ec.category() == std::generic_category() || ec.category() == std::system_category() ? os_error_text(ec.value())
                                                                                             : ec.message();
}

struct FileFacts {
  std::uint64_t size = 0;
  std::optional<std::chrono::nanoseconds> born;
};

// statx of the path; none when it cannot be examined.
std::optional<FileFacts> examine(const fs::path& p, bool follow_links) {
  struct statx sx {};
  int flags = follow_links ? 0 : AT_SYMLINK_NOFOLLOW;
  if (::statx(AT_FDCWD, p.c_str(), flags, STATX_SIZE | STATX_BTIME, &sx) != 0) return std::nullopt;
  FileFacts f;
  f.size = sx.stx_size;
  // statx can succeed without a birth time; only the mask tells. Unchecked, a missing time would
  // pass for a real one.
  if (sx.stx_mask & STATX_BTIME)
    f.born = std::chrono::seconds(sx.stx_btime.tv_sec) + std::chrono::nanoseconds(sx.stx_btime.tv_nsec);
  return f;
}

// The folder entries whose extension is exactly "db", in listing order.
std::vector<fs::path> candidate_paths(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return out;
  // A listing that fails half-way keeps the entries found so far.
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path& p = it->path();
    // Case counts, so "a.DB" is left out, and so is a file named just ".db", which has no
    // extension.
    if (p.extension() == ".db") out.push_back(p);
  }
  return out;
}

std::string local_time_text(std::chrono::nanoseconds since_epoch) {
  std::time_t tt = static_cast<std::time_t>(std::chrono::floor<std::chrono::seconds>(since_epoch).count());
  ::tzset();  // TZ may have changed since the last call
  std::tm tm{};
  if (!::localtime_r(&tt, &tm)) return {};
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

bool is_control(std::string_view s, std::size_t i) {
  // Where char is signed, bytes from 0x80 up are negative and would all pass the `< 0x20` test
  // without this cast.
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x20 || c == 0x7f) return true;
  // U+0080 to U+009F in UTF-8.
  return c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
         static_cast<unsigned char>(s[i + 1]) <= 0x9f;
}

bool has_control(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i)
    if (is_control(s, i)) return true;
  return false;
}

// The copy of the open database into the backups folder, shared by the automatic and the
// on-demand backup. The error says which step failed.
enum class CopyStep { folder, copy };
// `step` lets the automatic backup word its two failures differently; the on-demand backup uses
// only `text`.
struct CopyFailure {
  CopyStep step;
  std::string text;
};

Expected<fs::path, CopyFailure> copy_into_backup_dir(db::Database& db, TimePoint now) {
  fs::path dir = backup_dir();
  if (auto ec = make_dirs(dir)) return unexpected(CopyFailure{CopyStep::folder, os_text(ec)});
  fs::path target = dir / backup_file_name(now);
  if (auto r = db.backup_into(target.string()); !r)
    return unexpected(CopyFailure{CopyStep::copy, r.error().to_string()});
  return target;
}

}  // namespace backup_files_impl

BackupFailure BackupFailure::from_db(const db::DbError& e) {
  if (e.kind == db::DbErrorKind::record_not_found) return not_found();
  return internal(e.to_string());
}

std::filesystem::path backup_dir() { return std::filesystem::path(home_dir().value_or(".")) / ".zub" / "backups"; }

std::string backup_file_name(TimePoint t) { return backup_files_impl::utc_name("zub-backup-", t); }

std::string database_download_name(TimePoint t) { return backup_files_impl::utc_name("zub-database-", t); }

Expected<std::string, std::string> perform_database_backup(db::Database& db, TimePoint now) {
  using namespace backup_files_impl;
  // Read before the copy, so a count saved while the copy runs applies from the next backup on.
  Config config = Config::load();
  auto target = copy_into_backup_dir(db, now);
  if (!target) {
    const CopyFailure& f = target.error();
    return unexpected((f.step == CopyStep::folder ? "Failed to create backup dir: " : "Failed to copy database: ") +
                      f.text);
  }
  // Runs after the copy so that the new file is counted: with a limit of 3 and 3 files present,
  // the copy makes 4 and one goes. Trimming first would leave 4.
  cleanup_old_backups(config.auto_backup_max_files);
  return "Auto backup: " + target->string();
}

Expected<std::string, BackupFailure> trigger_backup(db::Database& db, TimePoint now) {
  Config config = Config::load();
  auto target = backup_files_impl::copy_into_backup_dir(db, now);
  if (!target) return unexpected(BackupFailure::internal("Failed to copy database: " + target.error().text));
  cleanup_old_backups(config.auto_backup_max_files);
  return "备份成功: " + target->string();
}

std::vector<std::filesystem::path> backups_to_remove(std::vector<BackupCandidate> candidates, std::uint64_t max_files) {
  std::vector<std::filesystem::path> out;
  if (max_files == 0 || candidates.size() <= max_files) return out;
  // Newest first, entries without a birth time last. Times {none, 10, 30, 20} with a limit of 2
  // sort to 30, 20, 10, none, and the last two are returned. Two entries without a time compare as
  // equal, which the sort needs for a consistent order.
  std::stable_sort(candidates.begin(), candidates.end(), [](const BackupCandidate& a, const BackupCandidate& b) {
    if (!a.created || !b.created) return a.created.has_value() && !b.created.has_value();
    return *a.created > *b.created;
  });
  for (std::size_t i = max_files; i < candidates.size(); ++i) out.push_back(std::move(candidates[i].path));
  return out;
}

void cleanup_old_backups(std::uint64_t max_files) {
  using namespace backup_files_impl;
  std::vector<BackupCandidate> candidates;
  for (auto& p : candidate_paths(backup_dir())) {
    // A link is aged by its target here, while the removal below deletes the link itself. Must
    // precede the next line, which moves `p` away.
    auto facts = examine(p, true);
    candidates.push_back(BackupCandidate{std::move(p), facts ? facts->born : std::nullopt});
  }
  for (const auto& p : backups_to_remove(std::move(candidates), max_files)) {
    std::error_code ec;
    // The error_code form does not throw on a failed removal, so the remaining files still get
    // their turn.
    std::filesystem::remove(p, ec);
  }
}

std::vector<BackupFile> list_backup_files() {
  using namespace backup_files_impl;
  std::vector<BackupFile> out;
  for (const auto& p : candidate_paths(backup_dir())) {
    // Only what the download serves: a regular file, not a link, folder or FIFO of that name.
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    BackupFile f;
    f.name = decode_utf8_lossy(p.filename().native());
    // A file that vanishes after the lstat stays in the list with size 0 and no time.
    if (auto facts = examine(p, false)) {
      f.size = facts->size;
      if (facts->born) f.created_at = local_time_text(*facts->born);
    }
    out.push_back(std::move(f));
  }
  // Since the names carry their UTC time, this puts the newest copy first among files named by
  // backup_file_name; backup_status relies on it. A foreign name such as "zzz.db" sorts ahead of
  // them.
  std::sort(out.begin(), out.end(), [](const BackupFile& a, const BackupFile& b) { return a.name > b.name; });
  return out;
}

BackupStatus backup_status() {
  Config config = Config::load();
  BackupStatus s;
  s.auto_backup_enabled = config.auto_backup_enabled;
  s.auto_backup_cron = config.auto_backup_cron;
  s.auto_backup_max_files = config.auto_backup_max_files;
  s.files = list_backup_files();
  // Empty text, not null, when the first file has no birth time.
  if (!s.files.empty()) s.last_backup = s.files.front().created_at;
  return s;
}

Expected<Config, BackupFailure> update_auto_backup_settings(const UpdateAutoBackupRequest& request, TimePoint now) {
  // With the backup switched off the cron text is stored unchecked, so a stored text may be one
  // that does not parse.
  if (request.enabled) {
    auto schedule = cron::Schedule::parse(request.cron);
    if (!schedule) return unexpected(BackupFailure::bad_request("Invalid cron expression: " + schedule.error()));
    if (!schedule->next_after(now))
      return unexpected(BackupFailure::bad_request("Cron expression has no future executions"));
  }
  // Starts from the stored file so that saving keeps the settings this request does not carry.
  Config config = Config::load();
  config.auto_backup_cron = request.cron;
  config.auto_backup_enabled = request.enabled;
  if (request.max_files) {
    // Only the local copy has been changed by now, so a refusal leaves the file as it was.
    if (*request.max_files == 0) return unexpected(BackupFailure::bad_request("保留数量不能为 0"));
    config.auto_backup_max_files = *request.max_files;
  }
  if (auto r = config.save(); !r) return unexpected(BackupFailure::internal(r.error()));
  return config;
}

bool is_valid_backup_file_name(std::string_view name) {
  // ".." is refused anywhere in the name, so "a..b.db" fails as well as "../a.db".
  if (name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos ||
      name.find("..") != std::string_view::npos)
    return false;
  return !backup_files_impl::has_control(name);
}

Expected<std::filesystem::path, BackupFailure> resolve_backup_file(std::string_view name) {
  // Has to come before the join: appending an absolute path with `/` would discard the backups
  // folder.
  if (!is_valid_backup_file_name(name)) return unexpected(BackupFailure::bad_request("Invalid filename"));
  std::filesystem::path p = backup_dir() / std::filesystem::path(std::string(name));
  std::error_code ec;
  // An error during the test, such as a folder that may not be searched, answers like a missing
  // file.
  if (!std::filesystem::exists(p, ec) || ec) return unexpected(BackupFailure::not_found());
  return p;
}

Expected<std::string, BackupFailure> content_disposition(std::string_view name) {
  // A quote would end the quoted file name early, and a line break would end the header line.
  if (name.find('"') != std::string_view::npos || backup_files_impl::has_control(name))
    return unexpected(BackupFailure::bad_request("Invalid filename"));
  return "attachment; filename=\"" + std::string(name) + "\"";
}

Expected<std::string, BackupFailure> read_database_snapshot(db::Database& db) {
  auto fail = [](const std::string& text) {
    return unexpected(BackupFailure::internal("Failed to read database: " + text));
  };
  // In the data folder: a copy that a kill leaves behind is removed at the next start.
  std::string path = (backup_dir().parent_path() / ".zub-database-XXXXXX").string();
  // Replaces the six X's inside `path` itself, so `path` names the real file from here on. The
  // folder is not created here; if it is missing, this call fails. The prefix must stay one that
  // remove_stale_temporary_copies looks for.
  int fd = ::mkstemp(path.data());  // mode 0600; replaced by the copy below
  if (fd < 0) return fail(os_error_text(errno));
  ::close(fd);
  auto r = db.backup_into(path);
  if (!r) {
    ::unlink(path.c_str());
    return fail(r.error().to_string());
  }
  // The file is removed whether or not the read worked; the error number travels in `bytes`, so
  // the unlink cannot overwrite it.
  auto bytes = read_whole_file(path);
  ::unlink(path.c_str());
  if (!bytes) return fail(os_error_text(bytes.error()));
  return std::move(*bytes);
}

std::size_t remove_stale_temporary_copies() {
  namespace fs = std::filesystem;
  std::size_t removed = 0;
  const fs::path backups = backup_dir();
  for (const fs::path& dir : {backups.parent_path(), backups}) {
    // One per folder, so that a missing data folder does not stop the look into the next one.
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      // The leading dot separates temporary from finished copies: "zub-backup-20240305-070809.db"
      // does not match.
      if (!name.starts_with(".zub-backup-") && !name.starts_with(".zub-database-")) continue;
      std::error_code type_ec;
      // is_regular_file follows links, so the second test is what catches a link whose target is
      // gone. Folders are left alone.
      if (!it->is_regular_file(type_ec) && !it->is_symlink(type_ec)) continue;
      if (::unlink(it->path().c_str()) == 0) ++removed;
    }
  }
  return removed;
}

}  // namespace zub::backup
