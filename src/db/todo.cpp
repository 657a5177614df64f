// Operations on the table `todos` (and the reading of its tag links).
#include <algorithm>
#include <limits>

#include "common/json.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "db/database.hpp"
#include "db/entity/todo_tags.hpp"
#include "db/entity/todos.hpp"
#include "db/todo.hpp"

namespace zub::db {

namespace todo_impl {

namespace t = entity::todos;

// Ids as a JSON array text, for "IN (SELECT value FROM json_each(?))": one bound parameter
// whatever the number of ids.
std::string id_array(const std::vector<std::int64_t>& ids) {
  // Ids 3 and 5 give "[3,5]"; no ids give "[]", for which json_each yields no rows. The elements
  // are plain integers, so nothing needs escaping.
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i) out += ',';
    out += std::to_string(ids[i]);
  }
  out += ']';
  return out;
}

// The rows' views, with the tag ids of all of them fetched by one query.
Expected<std::vector<Todo>, DbError> with_tags(Database& db, Expected<std::vector<t::Model>, DbError> rows) {
  // The query result is taken as it came, error included, so that callers can pass a select
  // straight in; a failed one is handed on before the tag query is made.
  if (!rows) return unexpected(std::move(rows).error());
  std::vector<std::int64_t> ids;
  ids.reserve(rows->size());
  for (const auto& r : *rows) ids.push_back(r.id);
  ZUB_ASSIGN_OR_RETURN(auto tags, fetch_tag_ids_for_many(db, ids));
  // One clock reading serves all rows, so their next run times are counted from the same moment.
  auto now = std::chrono::system_clock::now();
  std::vector<Todo> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) {
    auto it = tags.find(r.id);
    out.push_back(model_to_todo(r, it == tags.end() ? std::vector<std::int64_t>{} : std::move(it->second), now));
  }
  return out;
}

// Every field of the view but tag_ids, assigned so that texts already in `t` keep their room.
void fill_todo(Todo& t, const t::Model& row, cron::TimePoint now) {
  t.id = row.id;
  t.title = row.title;
  if (row.prompt)
    t.prompt = *row.prompt;
  else
    t.prompt.clear();
  // The default is set first and replaced only by a text that parses. Without it a reused view
  // would keep the status of the row before.
  t.status = TodoStatus::pending;
  if (row.status) {
    if (auto s = parse_todo_status(*row.status)) t.status = *s;
  }
  if (row.created_at)
    t.created_at = *row.created_at;
  else
    t.created_at.clear();
  if (row.updated_at)
    t.updated_at = *row.updated_at;
  else
    t.updated_at.clear();
  t.executor = row.executor;
  t.scheduler_enabled = row.scheduler_enabled.value_or(false);
  t.scheduler_config = row.scheduler_config;
  // Reads the flag assigned two lines up, where NULL became false, so that assignment has to come
  // first. The reset in the other branch matters for a reused view, which would otherwise show the
  // previous row's next run.
  if (t.scheduler_enabled && row.scheduler_config)
    t.scheduler_next_run_at = cron::next_run_timestamp(*row.scheduler_config, now);
  else
    t.scheduler_next_run_at.reset();
  t.task_id = row.task_id;
  t.workspace = row.workspace;
  t.worktree_enabled = row.worktree_enabled.value_or(false);
}

// The tag links of the live todos, as (todo id, tag id) in that order: each todo's tags in the
// order fetch_tag_ids_for_many and get_todo give them.
constexpr std::string_view kLiveTagLinks =
    "SELECT todo_id, tag_id FROM todo_tags WHERE todo_id IN (SELECT id FROM todos WHERE deleted_at IS NULL) "
    "ORDER BY todo_id, tag_id";

// The operations of query.hpp on a connection its caller holds: inside one read transaction
// they all read the same moment of the database.
class OnConnection : public Operations<OnConnection> {
 public:
  // Keeps a reference and owns nothing: the connection must outlive this object.
  explicit OnConnection(Connection& c) : c_(c) {}

  template <class F>
  auto with_connection(F&& f) {
    // Passes on the held connection itself instead of asking the Database for one, so a select
    // made through this class runs inside the transaction already open there.
    return f(c_);
  }

 private:
  Connection& c_;
};

constexpr std::string_view kListMark = "SELECT mark FROM change_marks WHERE name = ?1";

// The start of each update below. The id is marked as unchanged, so it picks the row and is not
// itself a new value; columns the caller then sets are written, and those left unset keep what
// they hold.
t::ActiveModel by_id(std::int64_t id) {
  t::ActiveModel am;
  am.set_unchanged<t::Column::id>(id);
  return am;
}

}  // namespace todo_impl

Todo model_to_todo(const entity::todos::Model& row, std::vector<std::int64_t> tag_ids) {
  // Takes the current time for a single row; code that converts many rows passes one shared time
  // to the other overload.
  return model_to_todo(row, std::move(tag_ids), std::chrono::system_clock::now());
}

Todo model_to_todo(const entity::todos::Model& row, std::vector<std::int64_t> tag_ids, cron::TimePoint now) {
  Todo t;
  // fill_todo leaves tag_ids alone, so they are put in here.
  t.tag_ids = std::move(tag_ids);
  todo_impl::fill_todo(t, row, now);
  return t;
}

Expected<std::unordered_map<std::int64_t, std::vector<std::int64_t>>, DbError> fetch_tag_ids_for_many(
    Database& db, const std::vector<std::int64_t>& todo_ids) {
  std::unordered_map<std::int64_t, std::vector<std::int64_t>> out;
  // No ids means no links, so the database is not asked.
  if (todo_ids.empty()) return out;
  ZUB_ASSIGN_OR_RETURN(
      auto rows,
      db.query_rows("SELECT todo_id, tag_id FROM todo_tags WHERE todo_id IN (SELECT value FROM json_each(?1))",
                    todo_impl::id_array(todo_ids)));
  for (const auto& r : rows) {
    ZUB_ASSIGN_OR_RETURN(auto todo, r.get<std::int64_t>(0));
    ZUB_ASSIGN_OR_RETURN(auto tag, r.get<std::int64_t>(1));
    out[todo].push_back(tag);
  }
  return out;
}

Expected<std::vector<Todo>, DbError> get_todos(Database& db) {
  std::vector<Todo> out;
  ZUB_TRY(for_each_todo(db, [&](Todo&& todo) { out.push_back(std::move(todo)); }));
  return out;
}

Expected<void, DbError> for_each_todo(Database& db, const std::function<void(Todo&&)>& fn) {
  using namespace todo_impl;
  // The tag links of every live todo first (two integers each), then the rows one by one, all
  // read into one model and one view: after the first rows their texts allocate nothing. Both
  // reads see the same moment, so no todo shows the links of another version of the list.
  return db.with_connection([&](Connection& c) -> Expected<void, DbError> {
    // SQLite does not nest BEGIN. On a connection already in a transaction the reads join it, and
    // ending it is left to whoever began it.
    const bool own = !c.in_transaction();
    // A plain BEGIN takes no snapshot yet; the first SELECT, the one for the links, fixes the
    // moment that both reads see.
    if (own) ZUB_TRY(c.exec("BEGIN", DbErrorKind::query));
    // Called on the spot. An early return inside leaves just this lambda, so the COMMIT below is
    // reached after a failed read too.
    auto read = [&]() -> Expected<void, DbError> {
      std::vector<std::pair<std::int64_t, std::int64_t>> links;
      {
        ZUB_ASSIGN_OR_RETURN(auto st, c.prepare(kLiveTagLinks, DbErrorKind::query));
        for (;;) {
          ZUB_ASSIGN_OR_RETURN(auto more, st.step(DbErrorKind::query));
          if (!more) break;
          const Row row = st.row();
          ZUB_ASSIGN_OR_RETURN(auto todo, row.get<std::int64_t>(0));
          ZUB_ASSIGN_OR_RETURN(auto tag, row.get<std::int64_t>(1));
          links.emplace_back(todo, tag);
        }
      }
      const auto now = std::chrono::system_clock::now();
      Todo todo;
      OnConnection on(c);
      return on.select<t::Entity>()
          .filter_null(t::Column::deleted_at)
          .order_by(t::Column::updated_at, Order::desc)
          .each([&](t::Model&& row) {
            auto first = std::lower_bound(links.begin(), links.end(),
                                          std::pair{row.id, std::numeric_limits<std::int64_t>::min()});
            // Must precede the loop, or the tags of the previous row would stay in the list.
            todo.tag_ids.clear();
            for (; first != links.end() && first->first == row.id; ++first) todo.tag_ids.push_back(first->second);
            fill_todo(todo, row, now);
            // fn may move from the view or just read it. A reference kept after the call would
            // show the next row's data, as the same object is filled again.
            fn(std::move(todo));
          });
    }();
    // The reads above changed nothing, so what counts for the caller is their result, returned
    // below, and not that of the COMMIT.
    if (own) (void)c.exec("COMMIT", DbErrorKind::query);
    return read;
  });
}

Expected<std::optional<std::int64_t>, DbError> todo_list_mark(Database& db, bool at_once) {
  // Filled by the lambda through its capture; it means something only when quick_read reports that
  // the lambda ran.
  std::int64_t mark = 0;
  ZUB_ASSIGN_OR_RETURN(auto read, db.quick_read(
                                      [&](Connection& c) -> Expected<void, DbError> {
                                        ZUB_ASSIGN_OR_RETURN(auto st,
                                                             c.prepare(todo_impl::kListMark, DbErrorKind::query));
                                        ZUB_TRY(st.bind(Database::kTodoListMark));
                                        ZUB_ASSIGN_OR_RETURN(auto found, st.step(DbErrorKind::query));
                                        // A missing mark row is an error, kept apart from the
                                        // empty result below, so a caller cannot take it for a
                                        // read that was merely put off.
                                        if (!found)
                                          return unexpected(DbError::not_found("no change mark of the todo list"));
                                        ZUB_ASSIGN_OR_RETURN(mark, st.row().get<std::int64_t>(0));
                                        return {};
                                      },
                                      at_once));
  // False when the read would have had to wait and at_once was set: the mark is unknown, not zero.
  if (!read) return std::optional<std::int64_t>{};
  return std::optional<std::int64_t>{mark};
}

Expected<std::optional<Todo>, DbError> get_todo(Database& db, std::int64_t id) {
  using namespace todo_impl;
  ZUB_ASSIGN_OR_RETURN(
      auto row, db.select<t::Entity>().filter(t::Column::id, Op::eq, id).filter_null(t::Column::deleted_at).one());
  if (!row) return std::optional<Todo>{};
  namespace tt = entity::todo_tags;
  ZUB_ASSIGN_OR_RETURN(auto links, db.select<tt::Entity>().filter(tt::Column::todo_id, Op::eq, id).all());
  std::vector<std::int64_t> tag_ids;
  tag_ids.reserve(links.size());
  for (const auto& l : links) tag_ids.push_back(l.tag_id);
  return std::optional<Todo>{model_to_todo(*row, std::move(tag_ids))};
}

Expected<std::vector<Todo>, DbError> get_scheduler_todos(Database& db) {
  using namespace todo_impl;
  return with_tags(db, db.select<t::Entity>()
                           .filter_null(t::Column::deleted_at)
                           .filter(t::Column::scheduler_enabled, Op::eq, true)
                           .filter_not_null(t::Column::scheduler_config)
                           .all());
}

Expected<std::vector<Todo>, DbError> get_running_todos(Database& db) {
  using namespace todo_impl;
  return with_tags(db, db.select<t::Entity>()
                           .filter_null(t::Column::deleted_at)
                           .filter(t::Column::status, Op::eq, std::string(to_text(TodoStatus::running)))
                           .filter_not_null(t::Column::task_id)
                           .all());
}

Expected<std::int64_t, DbError> create_todo(Database& db, const std::string& title, const std::string& prompt) {
  // The empty tag list leads to the single insert without an explicit transaction.
  return create_todo(db, title, prompt, "claudecode", {});
}

Expected<std::int64_t, DbError> create_todo(Database& db, const std::string& title, const std::string& prompt,
                                            const std::string& executor, const std::vector<std::int64_t>& tag_ids) {
  using namespace todo_impl;
  // Read once and used for both columns, so created_at and updated_at are equal on a new row.
  std::string now = utc_timestamp();
  t::ActiveModel am;
  am.set<t::Column::title>(title)
      .set<t::Column::prompt>(prompt)
      .set<t::Column::status>(std::string(to_text(TodoStatus::pending)))
      .set<t::Column::created_at>(now)
      .set<t::Column::updated_at>(now)
      .set<t::Column::executor>(executor);
  if (tag_ids.empty()) return db.insert(am);  // one statement: a transaction of its own
  ZUB_ASSIGN_OR_RETURN(auto tx, db.begin());
  ZUB_ASSIGN_OR_RETURN(auto id, tx.insert(am));
  for (std::int64_t tag_id : tag_ids) {
    ZUB_TRY(
        tx.execute("INSERT INTO todo_tags (todo_id, tag_id) VALUES (?1, ?2) ON CONFLICT (todo_id, tag_id) DO NOTHING",
                   id, tag_id));
  }
  ZUB_TRY(tx.commit());  // a transaction not committed is rolled back when it goes
  return id;
}

Expected<void, DbError> update_todo_full(Database& db, std::int64_t id, const std::string& title,
                                         const std::string& prompt, TodoStatus status,
                                         const std::optional<std::string>& executor,
                                         std::optional<bool> scheduler_enabled,
                                         const std::optional<std::string>& scheduler_config,
                                         const std::optional<std::string>& workspace,
                                         std::optional<bool> worktree_enabled) {
  using namespace todo_impl;
  auto am = by_id(id);
  am.set<t::Column::title>(title)
      .set<t::Column::prompt>(prompt)
      .set<t::Column::status>(std::string(to_text(status)))
      .set<t::Column::updated_at>(utc_timestamp());
  // An optional left out is not part of the update, so its column keeps its value. None therefore
  // cannot clear the executor or the scheduler config here; update_todo_scheduler does write NULL
  // for a missing config.
  if (executor) am.set<t::Column::executor>(*executor);
  if (scheduler_enabled) am.set<t::Column::scheduler_enabled>(*scheduler_enabled);
  if (scheduler_config) am.set<t::Column::scheduler_config>(*scheduler_config);
  if (workspace) {
    // Three cases: no workspace keeps the column, a blank one such as "  " stores NULL, and " /a "
    // stores "/a". The trimmed text is copied into a string of its own for the model.
    auto trimmed = text::trim(*workspace);
    am.set<t::Column::workspace>(trimmed.empty() ? std::nullopt : std::optional<std::string>(std::string(trimmed)));
  }
  if (worktree_enabled) am.set<t::Column::worktree_enabled>(*worktree_enabled);
  return db.exec_update(std::move(am));
}

Expected<void, DbError> update_todo_executor(Database& db, std::int64_t id, const std::string& executor) {
  using namespace todo_impl;
  auto am = by_id(id);
  am.set<t::Column::executor>(executor);
  return db.exec_update(std::move(am));
}

Expected<void, DbError> update_todo_task_id(Database& db, std::int64_t id, const std::optional<std::string>& task_id) {
  using namespace todo_impl;
  auto am = by_id(id);
  // The optional itself is the value, so none writes NULL, unlike the optionals of
  // update_todo_full.
  am.set<t::Column::task_id>(task_id);
  return db.exec_update(std::move(am));
}

Expected<void, DbError> update_todo_scheduler(Database& db, std::int64_t id, bool scheduler_enabled,
                                              const std::optional<std::string>& scheduler_config) {
  using namespace todo_impl;
  auto am = by_id(id);
  // Both columns are written on each call: to switch a schedule off but keep its config, the
  // caller has to pass the config again.
  am.set<t::Column::scheduler_enabled>(scheduler_enabled).set<t::Column::scheduler_config>(scheduler_config);
  return db.exec_update(std::move(am));
}

Expected<void, DbError> force_update_todo_status(Database& db, std::int64_t id, TodoStatus status) {
  return update_todo_status(db, id, status);
}

Expected<void, DbError> update_todo_status(Database& db, std::int64_t id, TodoStatus status) {
  using namespace todo_impl;
  auto am = by_id(id);
  am.set<t::Column::status>(std::string(to_text(status))).set<t::Column::updated_at>(utc_timestamp());
  return db.exec_update(std::move(am));
}

Expected<void, DbError> delete_todo(Database& db, std::int64_t id) {
  using namespace todo_impl;
  auto am = by_id(id);
  am.set<t::Column::deleted_at>(utc_timestamp());
  return db.exec_update(std::move(am));
}

Expected<void, DbError> start_todo_execution(Database& db, std::int64_t id, const std::string& task_id) {
  using namespace todo_impl;
  auto am = by_id(id);
  am.set<t::Column::status>(std::string(to_text(TodoStatus::running)))
      .set<t::Column::task_id>(task_id)
      .set<t::Column::updated_at>(utc_timestamp());
  return db.exec_update(std::move(am));
}

Expected<void, DbError> finish_todo_execution(Database& db, std::int64_t id, bool success) {
  using namespace todo_impl;
  auto am = by_id(id);
  am.set<t::Column::status>(std::string(to_text(success ? TodoStatus::completed : TodoStatus::failed)))
      .set<t::Column::task_id>(std::nullopt)
      .set<t::Column::updated_at>(utc_timestamp());
  return db.exec_update(std::move(am));
}

}  // namespace zub::db
