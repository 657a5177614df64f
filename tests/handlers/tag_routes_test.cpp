// The tag routes end to end against a running server: create with its refusals, the list
// order, and delete with its effect on the todos that carry the tag.
#include <gtest/gtest.h>

#include "handlers/todo_handlers_fixture.hpp"

namespace zub::handlers::tag_routes_test {

using namespace todo_handlers_fixture;

// Both helpers go through ok(), so a request that is refused fails the test; cases that expect a
// refusal use call() instead.
class TagRoutesTest : public LiveApiTest {
 protected:
  Json create(const std::string& name, const std::string& color) {
    return ok("POST", "/xyz/tags", Json{{"name", name}, {"color", color}}.dump());
  }
  // Keeps the order of the answer, which the tests compare.
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& t : ok("GET", "/xyz/tags")) out.push_back(t["name"]);
    return out;
  }
};

TEST_F(TagRoutesTest, CreateTrimsTheNameAndKeepsTheColour) {
  EXPECT_EQ(call("GET", "/xyz/tags").body, R"({"code":0,"data":[],"message":"ok"})");
  // The trailing character is a no-break space, so trimming covers more than ASCII blanks.
  auto work = create("  work\u00a0", "#f00");
  ASSERT_TRUE(is_timestamp(work["created_at"])) << work.dump();
  // Replaced once its form is checked, so that the rest can be compared as exact text, field order
  // included.
  work["created_at"] = "<ts>";
  EXPECT_EQ(work.dump(), R"({"id":1,"name":"work","color":"#f00","created_at":"<ts>"})");

  // Names are unique as stored, case counting; a second "work" is a database error.
  auto again = call("POST", "/xyz/tags", R"({"name":"work","color":"#0f0"})");
  // The clash comes from the database and is answered with 500 and code 50001, while the input
  // refusals below get 400 and 40002.
  EXPECT_EQ(again.status, 500);
  EXPECT_EQ(again.body,
            error_body(50001, "Execution Error: error returned from database: UNIQUE constraint failed: tags.name"));
  // Differs from "work" only in case and is accepted, as is an empty colour.
  EXPECT_EQ(create("Work", "")["color"], "");
  EXPECT_EQ(create("spaced", " #abc ")["color"], " #abc ");
  auto listed = ok("GET", "/xyz/tags");
  ASSERT_EQ(listed.size(), 3u);
  // The first tag created is listed last: the order is by name, not by id.
  EXPECT_EQ(listed[2]["name"], "work");
  EXPECT_EQ(listed[2]["color"], "#f00");

  struct Case {
    std::string body;
    std::string message;
  } refusals[] = {
      {R"({"name":" \t ","color":"x"})", "Tag name is required"},
      {R"({"name":"x"})",
       "Failed to deserialize the JSON body into the target type: missing field `color` at line 1 column 12"},
      {R"({"name":"x","color":null})",
       "Failed to deserialize the JSON body into the target type: color: invalid type: null, expected a string at "
       "line 1 column 24"},
  };
  // The column is where the parser stopped: 12 is the closing brace of the first short body, 24
  // the end of null in the other.
  for (const auto& c : refusals) {
    auto r = call("POST", "/xyz/tags", c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(r.body, error_body(40002, c.message)) << c.body;
  }
  // Neither the duplicate nor any refused body left a row behind.
  EXPECT_EQ(names(), (std::vector<std::string>{"Work", "spaced", "work"}));
}

TEST_F(TagRoutesTest, ListInByteOrderAndDeleteUnlinksTodos) {
  // In byte order capitals come before small letters, so Zed precedes beta; ignoring case would
  // put beta second.
  for (const char* name : {"beta", "Zed", "Alpha"}) create(name, "#123");
  EXPECT_EQ(names(), (std::vector<std::string>{"Alpha", "Zed", "beta"}));

  // The positions rely on the order just checked: beta is last and Alpha first.
  const auto beta = ok("GET", "/xyz/tags")[2]["id"].get<std::int64_t>();
  const auto alpha = ok("GET", "/xyz/tags")[0]["id"].get<std::int64_t>();
  std::vector<Json> todos;
  for (const char* title : {"one", "two"}) {
    auto id =
        ok("POST", "/xyz/todos", Json{{"title", title}, {"prompt", "p"}, {"tag_ids", {beta, alpha}}}.dump())["id"];
    // Read back before the delete, so that updated_at can be compared with its value from before.
    todos.push_back(ok("GET", "/xyz/todos/" + std::to_string(id.get<std::int64_t>())));
  }
  EXPECT_EQ(call("DELETE", "/xyz/tags/" + std::to_string(beta)).body, kOkNull);
  EXPECT_EQ(names(), (std::vector<std::string>{"Alpha", "Zed"}));
  for (const auto& t : todos) {
    auto read = ok("GET", "/xyz/todos/" + std::to_string(t["id"].get<std::int64_t>()));
    // Only the link to the deleted tag is gone; the one to Alpha stays.
    EXPECT_EQ(read["tag_ids"], Json::array({alpha})) << read.dump();
    EXPECT_EQ(read["updated_at"], t["updated_at"]);  // the todos themselves are not touched
  }

  // Deleting what is not there is no error; the path id must be a number.
  EXPECT_EQ(call("DELETE", "/xyz/tags/999").body, kOkNull);
  // Answered in plain text rather than in the JSON envelope.
  auto bad = call("DELETE", "/xyz/tags/abc");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "Invalid URL: Cannot parse `abc` to a `i64`");
}

}  // namespace zub::handlers::tag_routes_test
