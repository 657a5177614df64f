#include <gtest/gtest.h>

#include "models/requests.hpp"

namespace zub::requests_test {

// Uses EXPECT_FALSE because the fatal ASSERT macros of gtest only compile in functions that return
// void. A body that decodes after all yields an empty string, so the caller's comparison with a
// non-empty message fails as well.
template <class T>
std::string error_of(std::string_view body) {
  auto r = json::decode<T>(body);
  EXPECT_FALSE(r.has_value()) << body;
  return r ? std::string() : r.error().to_string();
}

// A successful decode is reported as data too, so the body passed in must be one that is known to
// fail. The caller below uses a body whose failure error_of has already checked.
template <class T>
json::Category category_of(std::string_view body) {
  auto r = json::decode<T>(body);
  return r ? json::Category::data : r.error().category;
}

TEST(RequestBodies, DecodeWithDefaults) {
  // Leaving out tag_ids gives an empty list and leaving out executor gives nullopt. The prompt has
  // to be present, but it may be an empty string.
  auto create = json::decode<CreateTodoRequest>(R"({"title":"t","prompt":""})");
  ASSERT_TRUE(create.has_value()) << create.error().to_string();
  EXPECT_EQ(*create, (CreateTodoRequest{"t", "", {}, std::nullopt}));

  // A record can also be read from an array, matched by position. This one may stop after the
  // second value because the last two fields have defaults.
  auto from_array = json::decode<CreateTodoRequest>(R"(["t","p"])");
  ASSERT_TRUE(from_array.has_value());
  EXPECT_EQ(*from_array, (CreateTodoRequest{"t", "p", {}, std::nullopt}));

  // Keys may come in another order than the fields, and the unknown key x is skipped. A tag id of
  // -1 is accepted, since decoding checks the type and not whether such a tag exists.
  auto full =
      json::decode<CreateTodoRequest>(R"({"executor":"codex","tag_ids":[3,-1],"title":"t","prompt":"p","x":1})");
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(*full, (CreateTodoRequest{"t", "p", {3, -1}, "codex"}));

  // An empty update changes nothing; null reads the same as a missing key.
  auto update = json::decode<UpdateTodoRequest>("{}");
  ASSERT_TRUE(update.has_value());
  EXPECT_EQ(*update, UpdateTodoRequest{});
  EXPECT_EQ(*json::decode<UpdateTodoRequest>(R"({"workspace":null})"), UpdateTodoRequest{});
  EXPECT_EQ(*json::decode<UpdateTodoRequest>("[]"), UpdateTodoRequest{});
  auto status = json::decode<UpdateTodoRequest>(R"({"status":"cancelled","worktree_enabled":false})");
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->status, TodoStatus::cancelled);
  EXPECT_EQ(status->worktree_enabled, false);

  EXPECT_TRUE(json::decode<UpdateTagsRequest>(R"({"tag_ids":[]})")->tag_ids.empty());
  // The outer array is the record in positional form and the inner one is its single field, hence
  // the double brackets.
  EXPECT_EQ(json::decode<UpdateTagsRequest>("[[1,2]]")->tag_ids, (std::vector<std::int64_t>{1, 2}));

  EXPECT_EQ(*json::decode<UpdateSchedulerRequest>(R"({"scheduler_enabled":true})"),
            (UpdateSchedulerRequest{true, std::nullopt}));
  EXPECT_EQ(*json::decode<CreateTagRequest>(R"(["n","#fff"])"), (CreateTagRequest{"n", "#fff"}));
  EXPECT_EQ(*json::decode<UpdateExecutorRequest>(R"({"enabled":false})"),
            (UpdateExecutorRequest{std::nullopt, false, std::nullopt, std::nullopt}));
  // The nulls hold the places of unset fields, so true lands in the second field and the path in
  // the fourth. The tilde stays as plain text.
  EXPECT_EQ(*json::decode<UpdateExecutorRequest>(R"([null,true,null,"~/s"])"),
            (UpdateExecutorRequest{std::nullopt, true, std::nullopt, "~/s"}));
  EXPECT_EQ(*json::decode<CreateTemplateRequest>(R"({"title":"t","category":"c","sort_order":null})"),
            (CreateTemplateRequest{"t", std::nullopt, "c", std::nullopt}));
  EXPECT_EQ(*json::decode<UpdateTemplateRequest>(R"(["t",null])"),
            (UpdateTemplateRequest{"t", std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_EQ(*json::decode<ExecuteRequest>(R"({"todo_id":5})"), (ExecuteRequest{5, std::nullopt, std::nullopt}));
  EXPECT_EQ(*json::decode<ExecuteRequest>(R"([5,"go",null])"), (ExecuteRequest{5, "go", std::nullopt}));
}

TEST(RequestBodies, DataErrorsNameTheField) {
  // Columns count from 1 and show how far the reader had got. A missing field is only known once
  // the object ends, so column 13 is the closing brace.
  EXPECT_EQ(error_of<CreateTodoRequest>(R"({"title":"t"})"), "missing field `prompt` at line 1 column 13");
  // Both title and prompt are absent here, and the one that comes first in field order is
  // reported.
  EXPECT_EQ(error_of<CreateTodoRequest>(R"({})"), "missing field `title` at line 1 column 2");
  // The default covers an absent key only; an explicit null is still refused for a list. Column 40
  // is the last letter of null.
  EXPECT_EQ(error_of<CreateTodoRequest>(R"({"title":"t","prompt":"p","tag_ids":null})"),
            "tag_ids: invalid type: null, expected a sequence at line 1 column 40");
  EXPECT_EQ(error_of<CreateTodoRequest>(R"({"title":"t","prompt":"p","tag_ids":[1,"2"]})"),
            "tag_ids[1]: invalid type: string \"2\", expected i64 at line 1 column 42");
  // The repeat is caught when the second key has been read: column 20 is its closing quote, so the
  // null after it is not what gets reported.
  EXPECT_EQ(error_of<CreateTodoRequest>(R"({"title":"t","title":null,"prompt":"p"})"),
            "duplicate field `title` at line 1 column 20");
  // The message gives the full field count of 4, although two values would have been enough.
  EXPECT_EQ(error_of<CreateTodoRequest>(R"(["t"])"),
            "invalid length 1, expected struct CreateTodoRequest with 4 elements at line 1 column 5");
  EXPECT_EQ(error_of<CreateTodoRequest>("true"),
            "invalid type: boolean `true`, expected struct CreateTodoRequest at line 1 column 4");

  // The text lists the accepted names in order, so adding, renaming or reordering a status changes
  // this message.
  EXPECT_EQ(error_of<UpdateTodoRequest>(R"({"status":"done"})"),
            "status: unknown variant `done`, expected one of `pending`, `in_progress`, `running`, `completed`, "
            "`failed`, `cancelled` at line 1 column 16");
  EXPECT_EQ(error_of<UpdateTodoRequest>(R"({"title": 5})"),
            "title: invalid type: integer `5`, expected a string at line 1 column 11");
  EXPECT_EQ(error_of<UpdateTodoRequest>("null"),
            "invalid type: null, expected struct UpdateTodoRequest at line 1 column 4");

  EXPECT_EQ(error_of<UpdateTagsRequest>("{}"), "missing field `tag_ids` at line 1 column 2");
  EXPECT_EQ(error_of<UpdateTagsRequest>("[]"),
            "invalid length 0, expected struct UpdateTagsRequest with 1 element at line 1 column 2");
  // In array form this record needs both values, with null for an unset scheduler_config. Only the
  // object form lets the optional field be left out.
  EXPECT_EQ(error_of<UpdateSchedulerRequest>(R"([true])"),
            "invalid length 1, expected struct UpdateSchedulerRequest with 2 elements at line 1 column 6");
  EXPECT_EQ(error_of<UpdateSchedulerRequest>(R"({"scheduler_config":"x"})"),
            "missing field `scheduler_enabled` at line 1 column 24");
  EXPECT_EQ(error_of<CreateTagRequest>(R"(["x"])"),
            "invalid length 1, expected struct CreateTagRequest with 2 elements at line 1 column 5");
  // Four values are needed here even though each field may be null, unlike UpdateTodoRequest,
  // which accepts an empty array.
  EXPECT_EQ(error_of<UpdateExecutorRequest>(R"([null,true,null])"),
            "invalid length 3, expected struct UpdateExecutorRequest with 4 elements at line 1 column 16");
  EXPECT_EQ(error_of<CreateTemplateRequest>(R"({})"), "missing field `title` at line 1 column 2");
  EXPECT_EQ(error_of<CreateTemplateRequest>(R"(["t",null,"c"])"),
            "invalid length 3, expected struct CreateTemplateRequest with 4 elements at line 1 column 14");
  // 2147483648 is 2^31, one above the largest i32. It is an integer, so the message says invalid
  // value and not invalid type.
  EXPECT_EQ(error_of<CreateTemplateRequest>(R"({"title":"t","category":"c","sort_order":2147483648})"),
            "sort_order: invalid value: integer `2147483648`, expected i32 at line 1 column 51");
  EXPECT_EQ(error_of<UpdateTemplateRequest>(R"({"sort_order":1.5})"),
            "sort_order: invalid type: floating point `1.5`, expected i32 at line 1 column 17");
  EXPECT_EQ(error_of<ExecuteRequest>(R"({"todo_id":"5"})"),
            "todo_id: invalid type: string \"5\", expected i64 at line 1 column 14");
  // A number written with a fraction part is refused for an integer field even when the fraction
  // is zero, and the message keeps the 5.0 as it was written.
  EXPECT_EQ(error_of<ExecuteRequest>(R"({"todo_id":5.0})"),
            "todo_id: invalid type: floating point `5.0`, expected i64 at line 1 column 14");
  EXPECT_EQ(error_of<ExecuteRequest>(R"({"todo_id":true})"),
            "todo_id: invalid type: boolean `true`, expected i64 at line 1 column 15");
  EXPECT_EQ(error_of<ExecuteRequest>(R"([5,null])"),
            "invalid length 2, expected struct ExecuteRequest with 3 elements at line 1 column 8");

  EXPECT_EQ(category_of<ExecuteRequest>(R"({"todo_id":"5"})"), json::Category::data);
}

TEST(RequestBodies, SyntaxFailures) {
  struct Case {
    const char* body;
    const char* error;
  };
  // The column shows where reading stopped. Empty input gives 0. In the third case the object
  // closes at column 26 and the second one opens at 28. In the fourth the record takes its four
  // values and the extra 1 at column 18 is left over, which counts as a syntax error and not as a
  // wrong length.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"title":"t",)", "EOF while parsing a value at line 1 column 13"},
      {R"({"title":"t","prompt":"p"} {})", "trailing characters at line 1 column 28"},
      {R"(["t","p",[],null,1])", "trailing characters at line 1 column 18"},
      {R"({"title":"t","prompt":"p","tag_ids":[1,]})", "tag_ids: trailing comma at line 1 column 40"},
  };
  for (const auto& c : cases) {
    auto r = json::decode<CreateTodoRequest>(c.body);
    ASSERT_FALSE(r.has_value()) << c.body;
    EXPECT_EQ(r.error().to_string(), c.error) << c.body;
    EXPECT_TRUE(r.error().is_syntax()) << c.body;
  }
  // Arrays of optional-only records still stop at their number of fields.
  auto long_update = json::decode<UpdateTemplateRequest>(R"([null,null,null,null,null])");
  ASSERT_FALSE(long_update.has_value());
  // The fifth null begins at column 22, right after the comma that follows the fourth value.
  EXPECT_EQ(long_update.error().to_string(), "trailing characters at line 1 column 22");
}

TEST(RequestBodies, CreateTodoFromParsedValue) {
  auto ok =
      json::decode_value<CreateTodoRequest>(json::ordered_json::parse(R"({"title":"t","prompt":"p","tag_ids":[2]})"));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, (CreateTodoRequest{"t", "p", {2}, std::nullopt}));

  auto bad =
      json::decode_value<CreateTodoRequest>(json::ordered_json::parse(R"({"title":"t","prompt":"p","tag_ids":[1.5]})"));
  ASSERT_FALSE(bad.has_value());
  // A parsed tree no longer knows text positions, so the message ends after the path and the
  // cause.
  EXPECT_EQ(bad.error().to_string(), "tag_ids[0]: invalid type: floating point `1.5`, expected i64");
  auto missing = json::decode_value<CreateTodoRequest>(json::ordered_json::parse(R"({"prompt":"p"})"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().to_string(), "missing field `title`");
}

TEST(RequestBodies, ClientWritesEveryKey) {
  // Unset optional fields are written as null and empty lists as [], so the set of keys does not
  // depend on the content.
  EXPECT_EQ(json::encode(CreateTodoRequest{"t", "p", {}, std::nullopt}),
            R"({"title":"t","prompt":"p","tag_ids":[],"executor":null})");
  // In the raw string \n is a backslash and an n: the newline is escaped on output, while the
  // Chinese characters pass through unescaped.
  EXPECT_EQ(json::encode(CreateTodoRequest{"t", "多行\n", {1, 2}, "kimi"}),
            R"({"title":"t","prompt":"多行\n","tag_ids":[1,2],"executor":"kimi"})");
  EXPECT_EQ(json::encode(CreateTagRequest{"n", "#1890ff"}), R"({"name":"n","color":"#1890ff"})");
  EXPECT_EQ(json::encode(ExecuteRequest{9, std::nullopt, std::nullopt}),
            R"({"todo_id":9,"message":null,"executor":null})");
  EXPECT_EQ(json::encode(ExecuteRequest{9, "m", "codex"}), R"({"todo_id":9,"message":"m","executor":"codex"})");
}

TEST(TodoIdQueryParsing, ReadsFields) {
  struct Case {
    const char* query;
    TodoIdQuery expected;
  };
  const Case cases[] = {
      {"todo_id=5", {5, std::nullopt, std::nullopt}},
      {"page=2&todo_id=-5&limit=10&other=x&other=y", {-5, 2, 10}},
      {"todo%5Fid=%2B7&&page=0", {7, 0, std::nullopt}},
      {"todo_id=9223372036854775807&limit=-9223372036854775808", {INT64_MAX, std::nullopt, INT64_MIN}},
      {"status=failed&todo_id=3&limit=1", {3, std::nullopt, 1, "failed"}},
      {"todo_id=3&status=", {3, std::nullopt, std::nullopt, ""}},
  };
  for (const auto& c : cases) {
    auto r = parse_todo_id_query(c.query);
    ASSERT_TRUE(r.has_value()) << c.query << ": " << r.error().to_string();
    EXPECT_EQ(*r, c.expected) << c.query;
  }
}

TEST(TodoIdQueryParsing, ErrorTexts) {
  struct Case {
    const char* query;
    const char* error;
  };
  // Digits are read from the left and the first problem wins: twenty nines overflow before the x
  // is reached, while in 1x99999999999999999999 the x comes first. A repeated key is reported
  // before its value is parsed, so page=1&page=x is a duplicate and not a bad digit.
  const Case cases[] = {
      {"", "missing field `todo_id`"},
      {"page=1", "missing field `todo_id`"},
      {"todo_id=abc", "todo_id: invalid digit found in string"},
      {"todo_id=1&page=abc", "page: invalid digit found in string"},
      {"todo_id=1&page=", "page: cannot parse integer from empty string"},
      {"todo_id", "todo_id: cannot parse integer from empty string"},
      {"todo_id=1&limit=9223372036854775808", "limit: number too large to fit in target type"},
      {"todo_id=-9223372036854775809", "todo_id: number too small to fit in target type"},
      {"todo_id=99999999999999999999x", "todo_id: number too large to fit in target type"},
      {"todo_id=1x99999999999999999999", "todo_id: invalid digit found in string"},
      {"todo_id=-", "todo_id: invalid digit found in string"},
      {"todo_id=+5", "todo_id: invalid digit found in string"},  // "+" is a space
      {"todo_id=1.0", "todo_id: invalid digit found in string"},
      {"todo_id=1&todo_id=2", "duplicate field `todo_id`"},
      {"todo_id=1&page=1&page=x", "duplicate field `page`"},
      {"todo_id=1&status=failed&status=success", "duplicate field `status`"},
      {"page=x&todo_id=1", "page: invalid digit found in string"},
  };
  for (const auto& c : cases) {
    auto r = parse_todo_id_query(c.query);
    ASSERT_FALSE(r.has_value()) << c.query;
    EXPECT_EQ(r.error().to_string(), c.error) << c.query;
  }
}

TEST(TodoIdQueryParsing, PairsAreFormDecoded) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // Pairs split at the first equals sign, so c keeps "x=y", and b without one gets an empty value.
  // In d, %41 becomes A, %2b a plus and the bare plus a space, while the malformed %zz and the
  // cut-off %4 stay as written.
  EXPECT_EQ(query_pairs("a=1&&b&c=x=y&d=%41%2b+z%zz%4"),
            (Pairs{{"a", "1"}, {"b", ""}, {"c", "x=y"}, {"d", "A+ z%zz%4"}}));
  EXPECT_TRUE(query_pairs("").empty());
}

}  // namespace zub::requests_test
