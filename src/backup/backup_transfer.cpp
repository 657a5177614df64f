#include "backup/backup_transfer.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "common/time.hpp"
#include "common/utf8.hpp"
#include "db/backup.hpp"

namespace zub::backup {

namespace backup_transfer_impl {

Expected<std::string, BackupFailure> write_document(std::vector<TagBackup> tags, std::vector<TodoBackup> todos) {
  BackupData data;
  data.version = std::string(kBackupFormatVersion);
  data.created_at = utc_timestamp();
  data.tags = std::move(tags);
  data.todos = std::move(todos);
  auto text = encode_backup_yaml(data);
  if (!text) return unexpected(BackupFailure::internal(text.error()));
  return std::move(*text);
}

}  // namespace backup_transfer_impl

Expected<std::string, BackupFailure> export_all_yaml(db::Database& db) {
  ZUB_ASSIGN_OR_RETURN(auto tags, db::get_tag_backups(db).transform_error(BackupFailure::from_db));
  ZUB_ASSIGN_OR_RETURN(auto todos, db::get_todo_backups(db).transform_error(BackupFailure::from_db));
  return backup_transfer_impl::write_document(std::move(tags), std::move(todos));
}

Expected<std::string, BackupFailure> export_selected_yaml(db::Database& db, const std::vector<std::int64_t>& todo_ids) {
  if (todo_ids.empty()) return unexpected(BackupFailure::bad_request("No todo IDs provided"));
  ZUB_ASSIGN_OR_RETURN(auto todos, db::get_todo_backups_by_ids(db, todo_ids).transform_error(BackupFailure::from_db));
  if (todos.empty()) return unexpected(BackupFailure::bad_request("No todos found for given IDs"));
  std::vector<std::string> names;
  for (const auto& t : todos) names.insert(names.end(), t.tag_names.begin(), t.tag_names.end());
  auto tags = db::get_tag_backups_by_names(db, names);  // each name once
  if (!tags) return unexpected(BackupFailure::from_db(tags.error()));
  return backup_transfer_impl::write_document(std::move(*tags), std::move(todos));
}

Expected<std::string, BackupFailure> import_backup_yaml(db::Database& db, std::string_view body) {
  if (!is_valid_utf8(body)) return unexpected(BackupFailure::bad_request("Invalid UTF-8 in request body"));
  auto data = decode_backup_yaml(body);
  if (!data) return unexpected(BackupFailure::bad_request("Invalid YAML: " + data.error()));
  if (data->todos.empty()) return unexpected(BackupFailure::bad_request("Backup contains no todos"));
  // A refusal by the database is reported as internal even when the document's content caused it.
  if (auto r = db::import_backup(db, *data); !r)
    return unexpected(BackupFailure::internal("Import failed, data unchanged: " + r.error().to_string()));
  // These are the sizes of the document's lists, whereas the merge reports counts that come back
  // from the database.
  return fmt::format("Imported {} todos and {} tags", data->todos.size(), data->tags.size());
}

Expected<std::string, BackupFailure> merge_backup_entries(db::Database& db, const MergeRequest& request) {
  if (request.todos.empty()) return unexpected(BackupFailure::bad_request("No todos to merge"));
  auto counts = db::merge_backup(db, request.tags, request.todos);
  if (!counts) return unexpected(BackupFailure::internal("Merge failed: " + counts.error().to_string()));
  return fmt::format("新建 {} 项，覆盖 {} 项", counts->created, counts->overwritten);
}

}  // namespace zub::backup
