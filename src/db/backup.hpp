// The tags and todos of the YAML backup document read from and written to the database
// (backup.cpp), free functions over the shared handle (database.hpp). Thread-safe as the handle is.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/expected.hpp"
#include "db/error.hpp"
#include "models/backup_document.hpp"

namespace zub::db {

class Database;

// The tags and todos of the YAML backup document. A backup carries no ids: tags are known by
// name, a todo's tags by their names. Exports read with several statements and no transaction;
// import and merge each run in one transaction and leave nothing behind when they fail.
// Long id and name lists are de-duplicated and queried in chunks well below SQLite's limit on
// bound variables.

// Every tag by ascending id (a NULL colour as "").
Expected<std::vector<TagBackup>, DbError> get_tag_backups(Database& db);
// Every live todo by ascending id, its tag names by ascending tag id (links to missing tags
// are left out).
Expected<std::vector<TodoBackup>, DbError> get_todo_backups(Database& db);
// The live todos among `ids`, by ascending id, each once; other ids are skipped.
Expected<std::vector<TodoBackup>, DbError> get_todo_backups_by_ids(Database& db, const std::vector<std::int64_t>& ids);
// The tags with one of the names, by ascending name (byte order), each once; an empty list
// gives an empty list without a query.
Expected<std::vector<TagBackup>, DbError> get_tag_backups_by_names(Database& db, const std::vector<std::string>& names);

// Replaces every tag, todo and link (soft-deleted todos included; their execution records and
// skill invocations go with them) by the document's, in document order. A tag name given twice
// fails the whole import; a todo's tag name without a tag in the document is skipped.
Expected<void, DbError> import_backup(Database& db, const BackupData& data);

// What merge_backup did: the todos it created and the todos it overwrote.
struct MergeCounts {
  std::int64_t created = 0;
  std::int64_t overwritten = 0;
  bool operator==(const MergeCounts&) const = default;
};
// Adds the tags whose names are new (existing tags keep their colour), then for each todo entry
// overwrites the live todo with the same title and prompt (the lowest id) or creates one, and
// links it to its tag names that exist by then. Entries apply in order, so a later entry can
// overwrite a todo an earlier one created.
Expected<MergeCounts, DbError> merge_backup(Database& db, const std::vector<TagBackup>& tags,
                                            const std::vector<TodoBackup>& todos);

}  // namespace zub::db
