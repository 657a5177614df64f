/*
 * Checks how templates are ordered, created, read, updated and deleted. The fixture tests start
 * from an emptied table so that they can expect exact lists and row counts, while the last test
 * opens a database of its own, in memory, to see the templates that a new database comes with.
 */
#include <gtest/gtest.h>

#include "db/ops_fixture.hpp"
#include "db/todo_template.hpp"

namespace zub::db_test {
namespace template_ops_test {

class TemplateOps : public OpsTest {
 protected:
  void SetUp() override {
    OpsTest::SetUp();
    raw().exec("DELETE FROM todo_templates");  // the built-in ones
  }
  // Passing nullopt as the order is how the tests get a row with no sort order.
  std::int64_t make(const std::string& title, std::optional<std::int32_t> order) {
    auto id = db::create_template(db(), title, std::nullopt, "cat", order, false);
    EXPECT_TRUE(id) << id.error();
    return id ? *id : 0;
  }
};

TEST_F(TemplateOps, ListIsBySortOrderWithUnorderedFirst) {
  EXPECT_TRUE(db::get_templates(db())->empty());
  make("five", 5);
  make("none-1", std::nullopt);
  make("minus", -1);
  make("zero", 0);
  make("none-2", std::nullopt);
  auto list = db::get_templates(db());
  ASSERT_TRUE(list) << list.error();
  std::vector<std::string> titles;
  for (const auto& t : *list) titles.push_back(t.title + ":" + std::to_string(t.sort_order));
  // SQLite sorts NULL before any number, and a NULL order reads as 0. That is why "none-1:0"
  // stands ahead of "minus:-1" although 0 is the larger value.
  EXPECT_EQ(titles, (std::vector<std::string>{"none-1:0", "none-2:0", "minus:-1", "zero:0", "five:5"}));
}

TEST_F(TemplateOps, CreateReadUpdateDelete) {
  auto id = make("t", std::nullopt);
  auto t = db::get_template_by_id(db(), id);
  ASSERT_TRUE(t && *t);
  EXPECT_FALSE((*t)->prompt);
  EXPECT_FALSE((*t)->is_system);
  ASSERT_TRUE((*t)->created_at);
  EXPECT_EQ((*t)->created_at->size(), 24u);
  EXPECT_EQ((*t)->created_at, (*t)->updated_at);

  auto sys = db::create_template(db(), "s", std::string("p"), "c", 3, true);
  ASSERT_TRUE(sys);
  // Marker texts replace the real stamps, so a kept created_at and a renewed updated_at show even
  // when everything happens within one millisecond.
  raw().exec("UPDATE todo_templates SET created_at = 'c0', updated_at = 'u0' WHERE id = " + std::to_string(*sys));
  ASSERT_TRUE(db::update_template(db(), *sys, "s2", std::nullopt, "c2", std::nullopt));
  auto u = **db::get_template_by_id(db(), *sys);
  EXPECT_EQ(u.title, "s2");
  EXPECT_FALSE(u.prompt);
  EXPECT_EQ(u.category, "c2");
  EXPECT_EQ(u.sort_order, 0);
  EXPECT_TRUE(u.is_system);
  EXPECT_EQ(u.created_at, "c0");
  EXPECT_NE(u.updated_at, "u0");
  // The read gave 0 for this column, so only raw SQL can tell a stored NULL from a stored 0.
  EXPECT_EQ(raw().one("SELECT sort_order FROM todo_templates WHERE id = " + std::to_string(*sys)), "NULL");

  EXPECT_EQ(outcome(db::update_template(db(), *sys + 10, "x", std::nullopt, "c", 1)),
            "RecordNotFound Error: Template not found");
  // The failed update must not have inserted a row; only "t" and "s2" are there.
  EXPECT_EQ(raw().one("SELECT COUNT(*) FROM todo_templates"), "2");

  ASSERT_TRUE(db::delete_template(db(), id));
  EXPECT_FALSE(*db::get_template_by_id(db(), id));
  EXPECT_EQ(outcome(db::delete_template(db(), id)), "ok");
}

TEST(TemplateSeeds, FreshDatabaseListsTheBuiltInTemplates) {
  // The variable db does not get in the way of db::get_templates, because a name before :: is
  // looked up only among namespaces and types.
  auto db = db::Database::open(":memory:");
  ASSERT_TRUE(db);
  auto list = db::get_templates(**db);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 20u);
  for (const auto& t : *list) EXPECT_TRUE(t.is_system) << t.title;
}

}  // namespace template_ops_test
}  // namespace zub::db_test
