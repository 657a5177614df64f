#include <gtest/gtest.h>

#include "db/ops_fixture.hpp"
#include "db/tag.hpp"
#include "db/todo.hpp"

namespace zub::db_test {
namespace tag_ops_test {

class TagOps : public OpsTest {
 protected:
  std::string links(std::int64_t todo_id) {
    auto r = raw().rows("SELECT tag_id FROM todo_tags WHERE todo_id = " + std::to_string(todo_id) + " ORDER BY tag_id");
    std::string out;
    for (const auto& s : r) out += (out.empty() ? "" : ",") + s;
    return out;
  }
  // A failed creation is recorded with EXPECT, since ASSERT cannot be used in a function that
  // returns a value; the caller then goes on with id 0.
  std::int64_t tag(const std::string& name) {
    auto id = db::create_tag(db(), name, "#123456");
    EXPECT_TRUE(id) << id.error();
    return id ? *id : 0;
  }
};

TEST_F(TagOps, ListIsByNameInByteOrder) {
  // In byte order 'Z' comes before 'a', so "Zeta" leads; an order that ignores case would put it
  // last.
  tag("alpha");
  tag("Zeta");
  raw().exec("INSERT INTO tags (name, color) VALUES ('beta', NULL)");
  auto tags = db::get_tags(db());
  ASSERT_TRUE(tags) << tags.error();
  ASSERT_EQ(tags->size(), 3u);
  EXPECT_EQ((*tags)[0].name, "Zeta");
  EXPECT_EQ((*tags)[0].color, "#123456");
  EXPECT_EQ((*tags)[0].created_at.size(), 24u);
  EXPECT_EQ((*tags)[1].name, "alpha");
  EXPECT_EQ((*tags)[2].name, "beta");
  // The NULL colour inserted above is read as an empty string.
  EXPECT_EQ((*tags)[2].color, "");

  auto again = db::create_tag(db(), "alpha", "#000");
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().to_string().find("UNIQUE constraint failed: tags.name"), std::string::npos);
  EXPECT_EQ(raw().one("SELECT COUNT(*) FROM tags"), "3");
}

TEST_F(TagOps, LinksAddReplaceAndCascade) {
  auto t = todo(), other = todo();
  auto a = tag("a"), b = tag("b"), c = tag("c");
  ASSERT_TRUE(db::add_todo_tag(db(), t, a));
  EXPECT_EQ(outcome(db::add_todo_tag(db(), t, a)), "ok");
  EXPECT_EQ(links(t), std::to_string(a));
  EXPECT_NE(outcome(db::add_todo_tag(db(), t, c + 10)).find("FOREIGN KEY constraint failed"), std::string::npos);
  EXPECT_NE(outcome(db::add_todo_tag(db(), other + 10, a)).find("FOREIGN KEY constraint failed"), std::string::npos);

  // Replacing drops the link to a, and the repeated b ends up as a single link instead of a key
  // conflict.
  ASSERT_TRUE(db::set_todo_tags(db(), t, {b, b, c}));
  EXPECT_EQ(links(t), std::to_string(b) + "," + std::to_string(c));
  ASSERT_TRUE(db::add_todo_tag(db(), other, b));

  // A missing tag fails the whole replacement; the old links stay.
  auto bad = db::set_todo_tags(db(), t, {a, c + 10});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().to_string().find("FOREIGN KEY constraint failed"), std::string::npos);
  EXPECT_EQ(links(t), std::to_string(b) + "," + std::to_string(c));

  // Deleting a tag removes it from every todo.
  ASSERT_TRUE(db::delete_tag(db(), b));
  EXPECT_EQ(outcome(db::delete_tag(db(), b)), "ok");
  EXPECT_EQ((*db::get_todo(db(), t))->tag_ids, std::vector<std::int64_t>{c});
  EXPECT_TRUE((*db::get_todo(db(), other))->tag_ids.empty());

  // An empty list removes every link, also of a todo that does not exist; a soft-deleted todo
  // still takes links.
  ASSERT_TRUE(db::set_todo_tags(db(), t, {}));
  EXPECT_EQ(links(t), "");
  EXPECT_EQ(outcome(db::set_todo_tags(db(), other + 50, {})), "ok");
  ASSERT_TRUE(db::delete_todo(db(), other));
  EXPECT_EQ(outcome(db::set_todo_tags(db(), other, {a})), "ok");
  EXPECT_EQ(links(other), std::to_string(a));
}

}  // namespace tag_ops_test
}  // namespace zub::db_test
