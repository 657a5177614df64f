// Operations on the table `todo_templates`.
#include "common/time.hpp"
#include "db/database.hpp"
#include "db/entity/todo_templates.hpp"

namespace zub::db {

Expected<std::int64_t, DbError> Database::create_template(const std::string& title,
                                                          const std::optional<std::string>& prompt,
                                                          const std::string& category,
                                                          std::optional<std::int32_t> sort_order, bool is_system) {
  namespace tt = entity::todo_templates;
  std::string now = utc_timestamp();
  tt::ActiveModel am;
  am.set<tt::Column::title>(title)
      .set<tt::Column::prompt>(prompt)
      .set<tt::Column::category>(category)
      .set<tt::Column::sort_order>(sort_order)
      .set<tt::Column::is_system>(is_system)
      .set<tt::Column::created_at>(now)
      .set<tt::Column::updated_at>(now);
  return insert(am);
}

}  // namespace zub::db
