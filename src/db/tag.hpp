// The operations on the tables `tags` and `todo_tags` (tag.cpp), free functions over the shared
// handle (database.hpp). Thread-safe as the handle is.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/expected.hpp"
#include "db/error.hpp"
#include "models/todo.hpp"

namespace zub::db {

class Database;

// Every tag by name (byte order); NULL color or created_at read as "".
Expected<std::vector<Tag>, DbError> get_tags(Database& db);
// Gives the new id; an existing name fails on the unique constraint.
Expected<std::int64_t, DbError> create_tag(Database& db, const std::string& name, const std::string& color);
// Deletes the tag and, through the cascade, its links; a missing id is no error.
Expected<void, DbError> delete_tag(Database& db, std::int64_t id);
// Links a tag to a todo; an existing link is success. A missing todo or tag fails on the
// foreign key.
Expected<void, DbError> add_todo_tag(Database& db, std::int64_t todo_id, std::int64_t tag_id);
// Replaces every link of the todo by the given tags (duplicates stored once) in one
// transaction; on any error the old links stay.
Expected<void, DbError> set_todo_tags(Database& db, std::int64_t todo_id, const std::vector<std::int64_t>& tag_ids);

}  // namespace zub::db
