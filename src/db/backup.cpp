// Backup operations on `tags`, `todos` and `todo_tags`: the rows of the YAML backup document,
// the import that replaces them and the merge that adds to them.
#include <sqlite3.h>

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "common/time.hpp"
#include "db/backup.hpp"
#include "db/database.hpp"
#include "db/entity/tags.hpp"
#include "db/entity/todo_tags.hpp"
#include "db/entity/todos.hpp"

namespace zub::db {

namespace db_backup_impl {

namespace todos = entity::todos;
namespace tags = entity::tags;

// Values bound by one statement over a list of ids or names: far below SQLite's smallest
// compiled-in limit on variables (999), so a list of any length works in a few statements.
constexpr std::size_t kValuesPerStatement = 500;

using TagIdsByTodo = std::unordered_map<std::int64_t, std::vector<std::int64_t>>;
using TagNames = std::unordered_map<std::int64_t, std::string>;

// "?{first}, ?{first + 1}, ..." for `count` values.
std::string placeholders(std::size_t first, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out += ", ";
    query_impl::append_param(out, first + i);
  }
  return out;
}

template <class T>
void sort_unique(std::vector<T>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

// Runs `head + "(" placeholders ")" + tail` once per chunk of `values` (in order), calling
// on_row(Row) for every result row.
template <class T, class F>
Expected<void, DbError> for_each_chunk(Database& db, const std::string& head, const std::string& tail,
                                       const std::vector<T>& values, F&& on_row) {
  for (std::size_t start = 0; start < values.size(); start += kValuesPerStatement) {
    std::size_t n = std::min(kValuesPerStatement, values.size() - start);
    std::string sql = head + "(" + placeholders(1, n) + ")" + tail;
    std::vector<Value> params;
    params.reserve(n);
    for (std::size_t i = 0; i < n; ++i) params.push_back(to_value(values[start + i]));
    auto r = db.with_connection([&](Connection& c) -> Expected<void, DbError> {
      ZUB_ASSIGN_OR_RETURN(auto st, c.prepare(sql, DbErrorKind::query));
      ZUB_TRY(st.bind_values(params));
      for (;;) {
        ZUB_ASSIGN_OR_RETURN(auto more, st.step(DbErrorKind::query));
        if (!more) return {};
        ZUB_TRY(on_row(st.row()));
      }
    });
    if (!r) return r;
  }
  return {};
}

// The tag ids of each of the todos (ids sorted and unique), by ascending tag id.
Expected<TagIdsByTodo, DbError> tag_ids_of(Database& db, const std::vector<std::int64_t>& todo_ids) {
  TagIdsByTodo out;
  ZUB_TRY(for_each_chunk(db, "SELECT todo_id, tag_id FROM todo_tags WHERE todo_id IN ", " ORDER BY todo_id, tag_id",
                         todo_ids, [&](const Row& row) -> Expected<void, DbError> {
                           ZUB_ASSIGN_OR_RETURN(auto link, entity::todo_tags::Model::from_query_result(row));
                           out[link.todo_id].push_back(link.tag_id);
                           return {};
                         }));
  return out;
}

Expected<TagNames, DbError> tag_names(Database& db) {
  ZUB_ASSIGN_OR_RETURN(auto rows, db.select<tags::Entity>().all());
  TagNames out;
  for (auto& t : rows) out.emplace(t.id, std::move(t.name));
  return out;
}

TagBackup to_tag_backup(tags::Model&& row) { return TagBackup{std::move(row.name), row.color.value_or("")}; }

TodoBackup to_todo_backup(todos::Model&& row, const std::vector<std::int64_t>* tag_ids, const TagNames& names) {
  TodoBackup b;
  b.title = std::move(row.title);
  b.prompt = row.prompt.value_or("");
  auto status = parse_todo_status(row.status.value_or(""));
  b.status = status ? *status : TodoStatus::pending;
  b.executor = std::move(row.executor);
  b.scheduler_enabled = row.scheduler_enabled.value_or(false);
  b.scheduler_config = std::move(row.scheduler_config);
  if (tag_ids) {
    for (std::int64_t id : *tag_ids) {
      if (auto it = names.find(id); it != names.end()) b.tag_names.push_back(it->second);
    }
  }
  if (row.worktree_enabled.value_or(false) && row.workspace) b.worktree = row.workspace;
  b.workspace = std::move(row.workspace);
  return b;
}

// The entries of todo rows read in id order: their links and all tag names, then the mapping.
Expected<std::vector<TodoBackup>, DbError> to_todo_backups(Database& db, std::vector<todos::Model> rows) {
  std::vector<std::int64_t> ids;
  ids.reserve(rows.size());
  for (const auto& r : rows) ids.push_back(r.id);
  ZUB_ASSIGN_OR_RETURN(auto links, tag_ids_of(db, ids));
  ZUB_ASSIGN_OR_RETURN(auto names, tag_names(db));
  std::vector<TodoBackup> out;
  out.reserve(rows.size());
  for (auto& r : rows) {
    auto it = links.find(r.id);
    out.push_back(to_todo_backup(std::move(r), it == links.end() ? nullptr : &it->second, names));
  }
  return out;
}

// The change set of a todo entry's columns, as an insert and an overwrite write them: the
// worktree key, when present, is both the workspace and the worktree flag.
todos::ActiveModel entry_columns(const TodoBackup& e) {
  todos::ActiveModel am;
  am.set<todos::Column::status>(std::string(to_text(e.status)))
      .set<todos::Column::executor>(e.executor)
      .set<todos::Column::scheduler_enabled>(e.scheduler_enabled)
      .set<todos::Column::scheduler_config>(e.scheduler_config)
      .set<todos::Column::workspace>(e.worktree ? e.worktree : e.workspace)
      .set<todos::Column::worktree_enabled>(e.worktree.has_value());
  return am;
}

Expected<std::int64_t, DbError> insert_todo(Transaction& tx, const TodoBackup& e) {
  std::string now = utc_timestamp();
  todos::ActiveModel am = entry_columns(e);
  am.set<todos::Column::title>(e.title)
      .set<todos::Column::prompt>(e.prompt)
      .set<todos::Column::created_at>(now)
      .set<todos::Column::updated_at>(now);
  return tx.insert(am);
}

Expected<void, DbError> link(Transaction& tx, std::int64_t todo_id, std::int64_t tag_id) {
  ZUB_TRY(tx.execute("INSERT INTO todo_tags (todo_id, tag_id) VALUES (?1, ?2) ON CONFLICT (todo_id, tag_id) DO NOTHING",
                     todo_id, tag_id));
  return {};
}

}  // namespace db_backup_impl

Expected<std::vector<TagBackup>, DbError> get_tag_backups(Database& db) {
  namespace tags = entity::tags;
  ZUB_ASSIGN_OR_RETURN(auto rows, db.select<tags::Entity>().order_by(tags::Column::id).all());
  std::vector<TagBackup> out;
  out.reserve(rows.size());
  for (auto& r : rows) out.push_back(db_backup_impl::to_tag_backup(std::move(r)));
  return out;
}

Expected<std::vector<TodoBackup>, DbError> get_todo_backups(Database& db) {
  namespace todos = entity::todos;
  ZUB_ASSIGN_OR_RETURN(
      auto rows, db.select<todos::Entity>().filter_null(todos::Column::deleted_at).order_by(todos::Column::id).all());
  return db_backup_impl::to_todo_backups(db, std::move(rows));
}

Expected<std::vector<TodoBackup>, DbError> get_todo_backups_by_ids(Database& db, const std::vector<std::int64_t>& ids) {
  namespace todos = entity::todos;
  std::vector<std::int64_t> wanted = ids;
  db_backup_impl::sort_unique(wanted);
  std::vector<todos::Model> rows;
  // Chunks of ascending ids, each read in id order: the whole result is in id order.
  ZUB_TRY(db_backup_impl::for_each_chunk(db, query_impl::select_prefix<todos::Entity>() + " WHERE id IN ",
                                         " AND deleted_at IS NULL ORDER BY id", wanted,
                                         [&](const Row& row) -> Expected<void, DbError> {
                                           ZUB_ASSIGN_OR_RETURN(auto m, todos::Model::from_query_result(row));
                                           rows.push_back(std::move(m));
                                           return {};
                                         }));
  return db_backup_impl::to_todo_backups(db, std::move(rows));
}

Expected<std::vector<TagBackup>, DbError> get_tag_backups_by_names(Database& db,
                                                                   const std::vector<std::string>& names) {
  namespace tags = entity::tags;
  std::vector<std::string> wanted = names;
  db_backup_impl::sort_unique(wanted);  // byte order, as SQLite compares names
  std::vector<TagBackup> out;
  ZUB_TRY(db_backup_impl::for_each_chunk(db, query_impl::select_prefix<tags::Entity>() + " WHERE name IN ",
                                         " ORDER BY name", wanted, [&](const Row& row) -> Expected<void, DbError> {
                                           ZUB_ASSIGN_OR_RETURN(auto m, tags::Model::from_query_result(row));
                                           out.push_back(db_backup_impl::to_tag_backup(std::move(m)));
                                           return {};
                                         }));
  return out;
}

Expected<void, DbError> import_backup(Database& db, const BackupData& data) {
  namespace tags = entity::tags;
  // What would fail the transaction is found before it begins, so that such a document neither
  // waits for the write lock nor deletes (and so rewrites) the whole database first, only to be
  // rolled back: a tag name given twice breaks the unique name, and the error is the one the
  // insert gives. (A todo's tag name the document lacks is skipped below, as no tag has it.)
  {
    std::unordered_set<std::string_view> names;
    for (const TagBackup& t : data.tags) {
      if (!names.insert(t.name).second)
        return unexpected(DbError::from_sqlite(DbErrorKind::execution, SQLITE_CONSTRAINT_UNIQUE,
                                               "UNIQUE constraint failed: tags.name"));
    }
  }
  ZUB_ASSIGN_OR_RETURN(auto tx, db.begin());
  for (const char* sql : {"DELETE FROM todo_tags", "DELETE FROM todos", "DELETE FROM tags"}) {
    ZUB_TRY(tx.execute(sql));
  }
  for (const TagBackup& t : data.tags) {
    // created_at is left to the table's insert trigger.
    tags::ActiveModel am;
    am.set<tags::Column::name>(t.name).set<tags::Column::color>(t.color);
    ZUB_TRY(tx.insert(am));
  }
  for (const TodoBackup& e : data.todos) {
    ZUB_ASSIGN_OR_RETURN(auto id, db_backup_impl::insert_todo(tx, e));
    for (const std::string& name : e.tag_names) {
      ZUB_ASSIGN_OR_RETURN(auto tag, tx.query_row("SELECT id FROM tags WHERE name = ?1 LIMIT 1", name));
      if (!tag) continue;
      ZUB_ASSIGN_OR_RETURN(auto tag_id, tag->get<std::int64_t>(0));
      ZUB_TRY(db_backup_impl::link(tx, id, tag_id));
    }
  }
  return tx.commit();
}

Expected<MergeCounts, DbError> merge_backup(Database& db, const std::vector<TagBackup>& tag_entries,
                                            const std::vector<TodoBackup>& todo_entries) {
  namespace tags = entity::tags;
  namespace todos = entity::todos;
  ZUB_ASSIGN_OR_RETURN(auto tx, db.begin());

  std::unordered_map<std::string, std::int64_t> tag_ids;
  {
    ZUB_ASSIGN_OR_RETURN(auto rows, tx.select<tags::Entity>().all());
    for (auto& t : rows) tag_ids.emplace(std::move(t.name), t.id);
  }
  for (const TagBackup& t : tag_entries) {
    if (tag_ids.count(t.name)) continue;
    tags::ActiveModel am;
    am.set<tags::Column::name>(t.name).set<tags::Column::color>(t.color).set<tags::Column::created_at>(utc_timestamp());
    ZUB_ASSIGN_OR_RETURN(auto id, tx.insert(am));
    tag_ids.emplace(t.name, id);
  }

  MergeCounts counts;
  for (const TodoBackup& e : todo_entries) {
    ZUB_ASSIGN_OR_RETURN(
        auto match,
        tx.query_row("SELECT id FROM todos WHERE title = ?1 AND prompt = ?2 AND deleted_at IS NULL ORDER BY id LIMIT 1",
                     e.title, e.prompt));
    std::int64_t todo_id = 0;
    if (match) {
      ZUB_ASSIGN_OR_RETURN(auto id, match->get<std::int64_t>(0));
      todo_id = id;
      todos::ActiveModel am = db_backup_impl::entry_columns(e);
      am.set_unchanged<todos::Column::id>(todo_id).set<todos::Column::updated_at>(utc_timestamp());
      ZUB_TRY(tx.update(am));
      ZUB_TRY(tx.execute("DELETE FROM todo_tags WHERE todo_id = ?1", todo_id));
      ++counts.overwritten;
    } else {
      ZUB_ASSIGN_OR_RETURN(auto id, db_backup_impl::insert_todo(tx, e));
      todo_id = id;
      ++counts.created;
    }
    for (const std::string& name : e.tag_names) {
      auto it = tag_ids.find(name);
      if (it == tag_ids.end()) continue;
      ZUB_TRY(db_backup_impl::link(tx, todo_id, it->second));
    }
  }
  ZUB_TRY(tx.commit());
  return counts;
}

}  // namespace zub::db
