// The YAML backup document of tags and todos: the export of everything or of chosen todos, the
// import that replaces all tags and todos, and the merge that adds to them, with the texts
// their routes answer. Thread-safe (each call works on the shared database handle); blocks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.hpp"
#include "common/json_codec.hpp"
#include "models/backup_document.hpp"
#include "backup/backup.hpp"

namespace zub::db {
class Database;
}  // namespace zub::db

namespace zub::backup {

// The body of the export of chosen todos.
struct ExportSelectedRequest {
  std::vector<std::int64_t> todo_ids;

  bool operator==(const ExportSelectedRequest&) const = default;
};

// The document (version "1.0", created_at now) of every tag and every live todo. A database
// error fails as BackupFailure::from_db, the YAML writer's error as internal with its text.
Expected<std::string, BackupFailure> export_all_yaml(db::Database& db);

// The document of the live todos among the ids (ascending id, each once) and of only the tags
// they name (ascending name). bad_request "No todo IDs provided" for an empty list (before any
// database access) and "No todos found for given IDs" when none is live.
Expected<std::string, BackupFailure> export_selected_yaml(db::Database& db, const std::vector<std::int64_t>& todo_ids);

// The import of a document sent as raw bytes: bad_request "Invalid UTF-8 in request body",
// "Invalid YAML: {reader's text}" (anchors, aliases and nesting deeper than 64 included) or
// "Backup contains no todos"; internal "Import failed, data unchanged: {}" when the database
// refuses it (nothing is changed then). Success: "Imported {} todos and {} tags".
Expected<std::string, BackupFailure> import_backup_yaml(db::Database& db, std::string_view body);

// The merge of tag and todo entries: bad_request "No todos to merge" (nothing merged, tags
// neither); internal "Merge failed: {}" (nothing changed). Success: "新建 {} 项，覆盖 {} 项"
// with the counts of created and overwritten todos.
Expected<std::string, BackupFailure> merge_backup_entries(db::Database& db, const MergeRequest& request);

}  // namespace zub::backup

template <>
struct zub::json::Describe<zub::backup::ExportSelectedRequest> {
  using T = zub::backup::ExportSelectedRequest;
  static constexpr std::string_view name = "ExportSelectedRequest";
  static constexpr auto fields = std::make_tuple(field("todo_ids", &T::todo_ids));
};
