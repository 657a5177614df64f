// Database copies in ~/.zub/backups: names, copy of the open database, retention, listing,
// on-demand backup, automatic-backup settings, checks of names from outside. Thread-safe; blocks
// on file work (run it off the network threads); reads the configuration file anew each time.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.hpp"
#include "common/json_codec.hpp"
#include "config/config.hpp"
#include "db/error.hpp"

namespace zub::db {
class Database;
}  // namespace zub::db

namespace zub::backup {

using TimePoint = std::chrono::system_clock::time_point;

// A failure as the backup routes answer it: the kind picks the HTTP reply (400 with code 40002,
// 404 "Not found", 500 with code 50001) and `message` is its text.
struct BackupFailure {
  enum class Kind { bad_request, not_found, internal };
  Kind kind = Kind::internal;
  std::string message;

  static BackupFailure bad_request(std::string text) { return {Kind::bad_request, std::move(text)}; }
  static BackupFailure not_found() { return {Kind::not_found, "Not found"}; }
  static BackupFailure internal(std::string text) { return {Kind::internal, std::move(text)}; }
  // A database error as every route shows it: record-not-found is not_found, the rest internal
  // with the error's text.
  static BackupFailure from_db(const db::DbError& e);

  bool operator==(const BackupFailure&) const = default;
};

// One file of the backups folder as the status route lists it.
struct BackupFile {
  std::string name;        // invalid UTF-8 replaced by U+FFFD
  std::uint64_t size = 0;  // 0 when the entry cannot be examined
  std::string created_at;  // birth time in local time (TZ) "%Y-%m-%d %H:%M:%S", or ""

  bool operator==(const BackupFile&) const = default;
};

struct BackupStatus {
  bool auto_backup_enabled = false;
  std::string auto_backup_cron;
  std::uint64_t auto_backup_max_files = 0;
  std::optional<std::string> last_backup;  // created_at of the first file; null without files
  std::vector<BackupFile> files;

  bool operator==(const BackupStatus&) const = default;
};

// The body of the automatic-backup settings route.
struct UpdateAutoBackupRequest {
  bool enabled = false;
  std::string cron;
  std::optional<std::uint64_t> max_files;  // absent or null keeps the stored count

  bool operator==(const UpdateAutoBackupRequest&) const = default;
};

// <home>/.zub/backups, with "." for the home folder when none can be found. Only builds the path.
// Temporary copies (backups, database downloads) are made in this folder or its parent, the
// data folder, never in the system's temporary folder.
std::filesystem::path backup_dir();

// Removes the temporary copies that a backup or a database download ended half-way (a kill)
// left behind: the hidden ".zub-backup-*" and ".zub-database-*" files of the data folder and
// of the backups folder. A live server's copies look the same: call it only at start, while
// holding the data folder's server lock. Gives the number of files removed.
std::size_t remove_stale_temporary_copies();

// "zub-backup-%Y%m%d-%H%M%S.db" of `t` in UTC.
std::string backup_file_name(TimePoint t);
// "zub-database-%Y%m%d-%H%M%S.db" of `t` in UTC: the name of the database download.
std::string database_download_name(TimePoint t);

// One automatic backup run: the open database copied into the backups folder (created when
// missing) under the name of `now`, then the retention rule with `auto_backup_max_files`.
// Success is "Auto backup: {full path}"; errors "Failed to create backup dir: {}" and
// "Failed to copy database: {}" (the retention rule is then not applied).
Expected<std::string, std::string> perform_database_backup(db::Database& db,
                                                           TimePoint now = std::chrono::system_clock::now());

// The on-demand backup: the same copy and retention. Success is the route's text
// "备份成功: {full path}"; any failure of the folder or the copy is internal
// "Failed to copy database: {}".
Expected<std::string, BackupFailure> trigger_backup(db::Database& db, TimePoint now = std::chrono::system_clock::now());

// A backup candidate: a folder entry whose extension is exactly "db", and its birth time
// (symbolic links followed), when the file system gives one.
struct BackupCandidate {
  std::filesystem::path path;
  std::optional<std::chrono::nanoseconds> created;
};

// The retention rule on candidates in folder-listing order: when there are more than
// `max_files`, those after the first `max_files` of the newest-first order, where a candidate
// without a birth time counts as older than any with one and ties keep the listing order.
// A count of 0 removes nothing (it can only come from a hand-edited file, and emptying the
// folder is never what it means).
std::vector<std::filesystem::path> backups_to_remove(std::vector<BackupCandidate> candidates, std::uint64_t max_files);

// Applies the retention rule to the backups folder. A missing or unreadable folder, an entry
// that cannot be read and a removal that fails are skipped silently.
void cleanup_old_backups(std::uint64_t max_files);

// The backup copies of the folder, by name descending (byte order): the regular files whose
// extension is "db", with their own metadata; links, folders and FIFOs are left out, as the
// download refuses them. A missing or unreadable folder gives an empty list.
std::vector<BackupFile> list_backup_files();

// The status route's answer: the three settings as the configuration file holds them, the
// listing, and last_backup.
BackupStatus backup_status();

// The settings route: checks the cron text when enabled ("Invalid cron expression: {}",
// "Cron expression has no future executions"), loads the file, sets the cron text and the flag,
// refuses a count of 0 ("保留数量不能为 0"), sets a given count and saves (internal with
// Config::save's text). Returns the saved configuration: the route copies its auto-backup
// settings into the server's in-memory configuration, so that a later save of that copy keeps
// them.
Expected<Config, BackupFailure> update_auto_backup_settings(const UpdateAutoBackupRequest& request,
                                                            TimePoint now = std::chrono::system_clock::now());

// The name check of backup files named from outside: refuses "/", "\", "..", NUL and other
// control characters.
bool is_valid_backup_file_name(std::string_view name);

// The path of a backup file named from outside: bad_request "Invalid filename" for a refused
// name, not_found when nothing is there (links followed). The empty name designates the folder.
Expected<std::filesystem::path, BackupFailure> resolve_backup_file(std::string_view name);

// The Content-Disposition value `attachment; filename="{name}"` of a download; bad_request
// "Invalid filename" when the name holds a double quote or a control character (CR and LF
// among them).
Expected<std::string, BackupFailure> content_disposition(std::string_view name);

// The bytes of a consistent copy of the open database, taken through a temporary file that is
// removed afterwards. Failure: internal "Failed to read database: {}".
Expected<std::string, BackupFailure> read_database_snapshot(db::Database& db);

}  // namespace zub::backup

template <>
struct zub::json::Describe<zub::backup::BackupFile> {
  using T = zub::backup::BackupFile;
  static constexpr std::string_view name = "BackupFile";
  static constexpr auto fields =
      std::make_tuple(field("name", &T::name), field("size", &T::size), field("created_at", &T::created_at));
};

template <>
struct zub::json::Describe<zub::backup::BackupStatus> {
  using T = zub::backup::BackupStatus;
  static constexpr std::string_view name = "BackupStatus";
  static constexpr auto fields = std::make_tuple(field("auto_backup_enabled", &T::auto_backup_enabled),
                                                 field("auto_backup_cron", &T::auto_backup_cron),
                                                 field("auto_backup_max_files", &T::auto_backup_max_files),
                                                 field("last_backup", &T::last_backup), field("files", &T::files));
};

template <>
struct zub::json::Describe<zub::backup::UpdateAutoBackupRequest> {
  using T = zub::backup::UpdateAutoBackupRequest;
  static constexpr std::string_view name = "UpdateAutoBackupRequest";
  static constexpr auto fields =
      std::make_tuple(field("enabled", &T::enabled), field("cron", &T::cron), field("max_files", &T::max_files));
};
