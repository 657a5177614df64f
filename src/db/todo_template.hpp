// The operations on the table `todo_templates` (todo_template.cpp), free functions over the
// shared handle (database.hpp); the built-in rows are refreshed at every opening
// (builtin_templates.cpp). Thread-safe as the handle is.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/expected.hpp"
#include "db/error.hpp"
#include "models/todo.hpp"

namespace zub::db {

class Database;

Expected<std::optional<TodoTemplate>, DbError> get_template_by_id(Database& db, std::int64_t id);
// Every template by sort_order (NULL first, shown as 0), then id.
Expected<std::vector<TodoTemplate>, DbError> get_templates(Database& db);
// Inserts one template with created_at and updated_at both set to one utc_timestamp(); gives
// the new id.
Expected<std::int64_t, DbError> create_template(Database& db, const std::string& title,
                                                const std::optional<std::string>& prompt, const std::string& category,
                                                std::optional<std::int32_t> sort_order, bool is_system);
// Replaces title, prompt, category, sort_order and updated_at; is_system and created_at stay.
// A missing id gives "RecordNotFound Error: Template not found".
Expected<void, DbError> update_template(Database& db, std::int64_t id, const std::string& title,
                                        const std::optional<std::string>& prompt, const std::string& category,
                                        std::optional<std::int32_t> sort_order);
// A missing id is no error.
Expected<void, DbError> delete_template(Database& db, std::int64_t id);

}  // namespace zub::db
