// Operations on the tables `tags` and `todo_tags`.
#include "common/time.hpp"
#include "db/database.hpp"
#include "db/entity/tags.hpp"
#include "db/entity/todo_tags.hpp"
#include "db/tag.hpp"

namespace zub::db {

Expected<std::vector<Tag>, DbError> get_tags(Database& db) {
  namespace tg = entity::tags;
  // The sort is left to the query, so the loop below keeps the row order and only turns each row
  // into a Tag.
  ZUB_ASSIGN_OR_RETURN(auto rows, db.select<tg::Entity>().order_by(tg::Column::name).all());
  std::vector<Tag> out;
  out.reserve(rows.size());
  // The rows belong to this function, so each name is moved out instead of copied.
  for (auto& r : rows) out.push_back(Tag{r.id, std::move(r.name), r.color.value_or(""), r.created_at.value_or("")});
  return out;
}

Expected<std::int64_t, DbError> create_tag(Database& db, const std::string& name, const std::string& color) {
  namespace tg = entity::tags;
  tg::ActiveModel am;
  am.set<tg::Column::name>(name).set<tg::Column::color>(color).set<tg::Column::created_at>(utc_timestamp());
  // The insert hands back the stored row, so the new id comes from the same statement and needs no
  // second query.
  ZUB_ASSIGN_OR_RETURN(auto row, db.insert_returning(am));
  return row.id;
}

Expected<void, DbError> delete_tag(Database& db, std::int64_t id) {
  namespace tg = entity::tags;
  ZUB_TRY(db.delete_from<tg::Entity>().filter(tg::Column::id, Op::eq, id).exec());
  return {};
}

Expected<void, DbError> add_todo_tag(Database& db, std::int64_t todo_id, std::int64_t tag_id) {
  // A link that exists already stores nothing, which is what was asked for.
  ZUB_TRY(db.execute("INSERT INTO todo_tags (todo_id, tag_id) VALUES (?1, ?2) ON CONFLICT (todo_id, tag_id) DO NOTHING",
                     todo_id, tag_id));
  return {};
}

Expected<void, DbError> set_todo_tags(Database& db, std::int64_t todo_id, const std::vector<std::int64_t>& tag_ids) {
  // Delete and insert share this transaction. An early return from any step below leaves it
  // uncommitted, and it is then rolled back.
  ZUB_ASSIGN_OR_RETURN(auto tx, db.begin());
  ZUB_TRY(tx.execute("DELETE FROM todo_tags WHERE todo_id = ?1", todo_id));
  if (!tag_ids.empty()) {
    // One row per list entry, in list order; a tag given twice is stored once.
    std::string sql = "INSERT INTO todo_tags (todo_id, tag_id) VALUES ";
    std::vector<Value> params{to_value(todo_id)};
    for (std::size_t i = 0; i < tag_ids.size(); ++i) {
      if (i) sql += ", ";
      params.push_back(to_value(tag_ids[i]));
      sql += "(?1, ?" + std::to_string(params.size()) + ")";
    }
    sql += " ON CONFLICT (todo_id, tag_id) DO NOTHING";
    ZUB_TRY(tx.with_connection([&](Connection& c) -> Expected<void, DbError> {
      ZUB_ASSIGN_OR_RETURN(auto st, c.prepare(sql, DbErrorKind::execution));
      ZUB_TRY(st.bind_values(params));
      // One step runs the whole INSERT, since it returns no rows.
      ZUB_TRY(st.step(DbErrorKind::execution));
      return {};
    }));
  }
  return tx.commit();
}

}  // namespace zub::db
