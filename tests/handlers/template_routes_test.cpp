// The todo-template routes end to end against a running server: built-in templates listed and
// copied but never changed, user templates created, edited, copied and deleted; and in process
// what the copy stores for a template without prompt or sort_order.
#include <gtest/gtest.h>

#include "db/todo_template.hpp"
#include "handlers/todo_handlers_fixture.hpp"
#include "handlers/todo_template.hpp"

namespace zub::handlers::template_routes_test {

using namespace todo_handlers_fixture;

// Each test starts with the built-in templates already in the list, so the tests count from them
// or look at the head of the list instead of expecting fixed ids.
class TemplateRoutesTest : public LiveApiTest {
 protected:
  Json create(const Json& body) { return ok("POST", "/xyz/todo-templates", body.dump()); }
  // Keeps the order of the answer, which the sort_order test depends on.
  std::vector<std::int64_t> listed_ids() {
    std::vector<std::int64_t> out;
    for (const auto& t : ok("GET", "/xyz/todo-templates")) out.push_back(t["id"]);
    return out;
  }
};

TEST_F(TemplateRoutesTest, BuiltInsAreListedAndCreateTrimsTitleAndCategory) {
  auto builtins = ok("GET", "/xyz/todo-templates");
  // Without a built-in template the loop below would check nothing and pass.
  ASSERT_FALSE(builtins.empty());
  std::int64_t last_id = 0;
  for (const auto& t : builtins) {
    EXPECT_EQ(t["is_system"], true) << t.dump();
    // The largest id, wherever it stands in the list; the next template created is expected to get
    // the one after it.
    last_id = std::max(last_id, t["id"].get<std::int64_t>());
  }

  // The prompt keeps its blanks, unlike title and category, and the sort_order left out is shown
  // as 0.
  auto made = create({{"title", " T "}, {"category", " C "}, {"prompt", " p "}});
  ASSERT_TRUE(is_timestamp(made["created_at"])) << made.dump();
  EXPECT_EQ(made["updated_at"], made["created_at"]);
  // Both stamps are replaced, having been checked, so that the rest can be compared as exact text.
  made["created_at"] = made["updated_at"] = "<ts>";
  EXPECT_EQ(made.dump(), R"({"id":)" + std::to_string(last_id + 1) +
                             R"(,"title":"T","prompt":" p ","category":"C","sort_order":0,"is_system":false,)"
                             R"("created_at":"<ts>","updated_at":"<ts>"})");
  // A null prompt is accepted and stays null instead of becoming an empty text.
  EXPECT_EQ(create({{"title", "no prompt"}, {"category", "c"}, {"prompt", nullptr}})["prompt"], nullptr);

  struct Case {
    std::string body;
    std::string message;
  } refusals[] = {
      {R"({"title":"  ","category":""})", "Title is required"},
      {R"({"title":"t","category":"\n"})", "Category is required"},
      {R"({})", "Failed to deserialize the JSON body into the target type: missing field `title` at line 1 column 2"},
      {R"({"title":"t"})",
       "Failed to deserialize the JSON body into the target type: missing field `category` at line 1 column 13"},
  };
  // In the first body both texts are blank and the title is named, so the title is checked first.
  // Columns 2 and 13 are the closing braces of the last two bodies.
  for (const auto& c : refusals) {
    auto r = call("POST", "/xyz/todo-templates", c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(r.body, error_body(40002, c.message)) << c.body;
  }
  // One more than the largest signed 32-bit value. Only the error code is checked, not the
  // wording.
  auto too_big = call("POST", "/xyz/todo-templates", R"({"title":"t","category":"c","sort_order":2147483648})");
  EXPECT_EQ(too_big.status, 400);
  EXPECT_NE(too_big.body.find(R"("code":40002)"), std::string::npos) << too_big.body;
  // Just the two templates created above were added; none of the refused bodies stored anything.
  EXPECT_EQ(listed_ids().size(), builtins.size() + 2);
}

TEST_F(TemplateRoutesTest, UnsetSortOrderListsFirstUntilAnEditMakesItZero) {
  // Left unset, the sort order sorts ahead of even -5, although the view shows it as 0.
  const auto unset = create({{"title", "unset"}, {"category", "c"}})["id"].get<std::int64_t>();
  const auto low_a = create({{"title", "a"}, {"category", "c"}, {"sort_order", -5}})["id"].get<std::int64_t>();
  // The same sort_order as the one before: equal values are listed in the order they were created.
  const auto low_b = create({{"title", "b"}, {"category", "c"}, {"sort_order", -5}})["id"].get<std::int64_t>();
  auto ids = listed_ids();
  // Guards the begin() + 3 below, which would run past the end of a shorter list.
  ASSERT_GE(ids.size(), 3u);
  EXPECT_EQ(std::vector<std::int64_t>(ids.begin(), ids.begin() + 3), (std::vector<std::int64_t>{unset, low_a, low_b}));

  // An edit without sort_order writes the 0 the view showed.
  auto edited = ok("PUT", "/xyz/todo-templates/" + std::to_string(unset), "{}");
  // From here the 0 is really stored. As 0 is more than -5, the template moves from first to third
  // place in the next listing.
  EXPECT_EQ(edited["sort_order"], 0);
  ids = listed_ids();
  EXPECT_EQ(std::vector<std::int64_t>(ids.begin(), ids.begin() + 3), (std::vector<std::int64_t>{low_a, low_b, unset}));
}

TEST_F(TemplateRoutesTest, EditCopyAndDelete) {
  auto user = create({{"title", "mine"}, {"category", "cat"}, {"prompt", "p"}, {"sort_order", 7}});
  const auto path = "/xyz/todo-templates/" + std::to_string(user["id"].get<std::int64_t>());

  // An edit takes the title and prompt as sent, so the empty title that create refuses is accepted
  // here. The unknown key is ignored, and the fields not given, category and sort_order, keep
  // their values.
  auto edited = ok("PUT", path, R"({"title":"","prompt":"  raw ","unknown":1})");
  EXPECT_EQ(edited["title"], "");
  EXPECT_EQ(edited["prompt"], "  raw ");
  EXPECT_EQ(edited["category"], "cat");
  EXPECT_EQ(edited["sort_order"], 7);
  EXPECT_EQ(edited["created_at"], user["created_at"]);
  EXPECT_TRUE(is_timestamp(edited["updated_at"]));
  // An empty category is accepted as well, unlike on create.
  EXPECT_EQ(ok("PUT", path, R"({"category":"","sort_order":-1})")["category"], "");

  // Built-in templates are refused for edits and deletes, and copied like any other.
  Json builtin;
  // Leaves the last built-in of the list in builtin; which one does not matter to the checks
  // below.
  for (const auto& t : ok("GET", "/xyz/todo-templates")) {
    if (t["is_system"] == true) builtin = t;
  }
  // Still null if no built-in was found, and reading its id would then throw.
  ASSERT_TRUE(builtin.is_object());
  const auto builtin_path = "/xyz/todo-templates/" + std::to_string(builtin["id"].get<std::int64_t>());
  auto put = call("PUT", builtin_path, R"({"title":"x"})");
  EXPECT_EQ(put.status, 400);
  EXPECT_EQ(put.body, error_body(40002, "Cannot modify system template"));
  auto del = call("DELETE", builtin_path);
  EXPECT_EQ(del.status, 400);
  EXPECT_EQ(del.body, error_body(40002, "Cannot delete system template"));

  // The body sent with a copy has no effect on it.
  auto copy = ok("POST", builtin_path + "/copy", R"({"ignored":true})");
  EXPECT_EQ(copy["title"], builtin["title"].get<std::string>() + " (副本)");
  EXPECT_EQ(copy["is_system"], false);
  // Compared with the built-in as the list showed it.
  for (const char* field : {"prompt", "category", "sort_order"}) EXPECT_EQ(copy[field], builtin[field]) << field;
  const auto copy_path = "/xyz/todo-templates/" + std::to_string(copy["id"].get<std::int64_t>());
  // Copies the copy, this time without a body; the suffix is added again, not recognised as
  // already there.
  auto second = ok("POST", copy_path + "/copy");
  EXPECT_EQ(second["title"], builtin["title"].get<std::string>() + " (副本) (副本)");

  // The copy is a user template: it can be changed and deleted.
  EXPECT_EQ(ok("PUT", copy_path, R"({"title":"adapted"})")["title"], "adapted");
  EXPECT_EQ(call("DELETE", copy_path).body, kOkNull);
  // Once deleted, the copy is not found by any of the three methods, and deleting it a second time
  // is an error.
  for (const auto& [method, target] :
       std::vector<std::pair<std::string, std::string>>{{"DELETE", copy_path},
                                                        {"PUT", copy_path},
                                                        {"POST", copy_path + "/copy"},
                                                        {"DELETE", "/xyz/todo-templates/9999"}}) {
    // PUT needs a JSON body even here: the body is read before the lookup, so without one the
    // answer would not be the 404.
    auto r = call(method, target, method == "PUT" ? "{}" : "");
    EXPECT_EQ(r.status, 404) << method << " " << target;
    EXPECT_EQ(r.body, kNotFound) << method << " " << target;
  }

  // The path is read first, then the body, before any lookup.
  EXPECT_EQ(call("PUT", "/xyz/todo-templates/abc", "{}").body, "Invalid URL: Cannot parse `abc` to a `i64`");
  // Template 9999 does not exist, yet the answer is 400 and not 404, which shows that the body is
  // read first.
  auto bad_body = call("PUT", "/xyz/todo-templates/9999", R"({"sort_order":"1"})");
  EXPECT_EQ(bad_body.status, 400);
  EXPECT_NE(bad_body.body.find("sort_order: invalid type"), std::string::npos) << bad_body.body;
  EXPECT_EQ(call("POST", "/xyz/todo-templates/abc/copy").status, 400);
}

// Runs in process because the answers show 0 both for an unset sort_order and for a stored 0; only
// the row itself tells them apart.
TEST(TemplateHandlersTest, CopyStoresZeroForAnUnsetSortOrderAndKeepsANullPrompt) {
  InProcessState s;
  // The two nullopt arguments leave prompt and sort_order unset in the source, and the final false
  // makes it a user template.
  auto source = db::create_template(s.db(), "bare", std::nullopt, "c", std::nullopt, false);
  ASSERT_TRUE(source);
  auto copy = todo_template::copy_template(s.state, *source);
  ASSERT_TRUE(copy) << copy.error().debug_string();
  EXPECT_EQ(copy->title, "bare (副本)");
  // Reads the columns directly; prompt IS NULL gives 1 for a null prompt, so an empty text would
  // show up as 0.
  auto row = s.db().query_rows("SELECT prompt IS NULL, sort_order FROM todo_templates WHERE id = ?1", copy->id);
  // Stops the test before the dereferences below if the query failed or the row is not there.
  ASSERT_TRUE(row && row->size() == 1);
  EXPECT_EQ(*(*row)[0].get<std::int64_t>(0), 1);
  EXPECT_EQ(*(*row)[0].get<std::int64_t>(1), 0);
}

}  // namespace zub::handlers::template_routes_test
