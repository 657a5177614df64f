/*
 * Checks how request bodies become typed values or rejections, and how results and errors become
 * answers in the JSON envelope, without a server. Two sample request structs are described to the
 * JSON reader by `Describe` specialisations, which must stand before the tests that parse them.
 * The body tests build a `Request` in memory with `json_request`, pass it to an extractor's
 * `from_request` and compare the value or the exact error. `ApiJson` turns its rejections into
 * `AppError::BadRequest`, while `PlainJson` and `RawBody` reject with a ready response that has
 * its own status. The last tests need no request and look at `AppError` and `respond` directly.
 */
#include <gtest/gtest.h>

#include "http/body.hpp"

namespace zub::http::body_test {

struct CreateTodoRequest {
  std::string title;
  std::optional<std::string> prompt;
  std::vector<std::int64_t> tag_ids;
};

struct UpdateProjectDirectoryRequest {
  std::optional<std::string> name;
};

}  // namespace zub::http::body_test

// A specialisation can't be written inside an unrelated namespace, so the test namespace is closed
// above and opened again below. It also has to come before the first use that would instantiate
// `Describe` for this struct.
template <>
struct zub::json::Describe<zub::http::body_test::CreateTodoRequest> {
  using T = zub::http::body_test::CreateTodoRequest;
  // This text reaches clients: a body of the wrong shape is reported as "expected struct
  // CreateTodoRequest".
  static constexpr std::string_view name = "CreateTodoRequest";
  // The order matters as well as the keys, because a body may also be an array read by position:
  // `["t","p",[4]]` fills title, prompt and tag_ids in turn. `kDefault` lets `tag_ids` be left
  // out, while a missing `title` is an error.
  static constexpr auto fields =
      std::make_tuple(field("title", &T::title), field("prompt", &T::prompt), field("tag_ids", &T::tag_ids, kDefault));
};

template <>
struct zub::json::Describe<zub::http::body_test::UpdateProjectDirectoryRequest> {
  using T = zub::http::body_test::UpdateProjectDirectoryRequest;
  static constexpr std::string_view name = "UpdateProjectDirectoryRequest";
  // The optional `name` may be absent without `kDefault`: `{} x` fails on the trailing `x`, not on
  // a missing field.
  static constexpr auto fields = std::make_tuple(field("name", &T::name));
};

namespace zub::http::body_test {

// An empty `content_type` adds no header at all, which is how the raw body test sends a request
// without one.
Request json_request(std::string body, std::string content_type = "application/json") {
  Request req;
  req.method = "POST";
  req.set_target("/xyz/todos");
  if (!content_type.empty()) req.headers.add("Content-Type", std::move(content_type));
  req.body = std::move(body);
  return req;
}

std::string api_json_error(const Request& req) {
  auto r = ApiJson<CreateTodoRequest>::from_request(req);
  EXPECT_FALSE(r.has_value());
  // Without this return an unexpected success would go on to read an error that isn't there. The
  // empty string then fails the caller's comparison too.
  if (r) return {};
  EXPECT_EQ(r.error().kind(), AppError::Kind::BadRequest);
  return r.error().message();
}

TEST(ApiJson, ContentTypeMustBeJson) {
  struct Case {
    const char* content_type;
    bool accepted;
  };
  // Case is ignored and a `+json` suffix counts, but only under `application/` and with something
  // before the plus. A semicolon inside a quoted parameter doesn't split it. A parameter without a
  // value, a control byte or a non-ASCII byte makes the whole header unacceptable.
  const Case cases[] = {
      {"application/json", true},
      {"APPLICATION/JSON; charset=UTF-8", true},
      {"application/json;charset=utf-8", true},
      {"application/vnd.api+json", true},
      {"Application/Problem+JSON ; q=\"a;b\"", true},
      {"text/plain", false},
      {"", false},
      {"application/jsonx", false},
      {"application/+json", false},
      {"application", false},
      {"text/json", false},
      {"application/json; charset", false},
      {"application/json\x01", false},
      {"application/json; name=\"caf\xC3\xA9\"", false},
  };
  for (const auto& c : cases) {
    Request req = json_request(R"({"title":"t"})", c.content_type);
    if (std::string_view(c.content_type).empty()) req.headers.remove("Content-Type");
    EXPECT_EQ(is_json_content_type(req), c.accepted) << c.content_type;
  }
  Request wrong = json_request(R"({"title":"t"})", "text/plain");
  EXPECT_EQ(api_json_error(wrong), "Expected request with `Content-Type: application/json`");
  // The content type is looked at before the body, even one over the limit.
  wrong.body_state = BodyState::too_large;
  EXPECT_EQ(api_json_error(wrong), "Expected request with `Content-Type: application/json`");
}

TEST(ApiJson, RejectionTextsNameThePathAndPosition) {
  struct Case {
    const char* body;
    const char* text;
  };
  // Columns count from 1 and name the last byte read: in `{"title": 5}` the 5 is byte 11, and a
  // repeated `title` is reported at the closing quote of the second key, byte 20, before its
  // value. An empty body gives column 0. Syntax errors and type errors have different opening
  // texts, and a path such as `tag_ids[2]` comes before the reason.
  const Case cases[] = {
      {"", "Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 0"},
      {R"({"title": 5})",
       "Failed to deserialize the JSON body into the target type: title: invalid type: integer `5`, expected a "
       "string at line 1 column 11"},
      {R"({"title":"t","tag_ids":[1,2,"x"]})",
       "Failed to deserialize the JSON body into the target type: tag_ids[2]: invalid type: string \"x\", expected "
       "i64 at line 1 column 31"},
      {R"("just text")",
       "Failed to deserialize the JSON body into the target type: invalid type: string \"just text\", expected "
       "struct CreateTodoRequest at line 1 column 11"},
      {R"({"prompt":"p"})",
       "Failed to deserialize the JSON body into the target type: missing field `title` at line 1 column 14"},
      {R"({"title":"a","title":"b"})",
       "Failed to deserialize the JSON body into the target type: duplicate field `title` at line 1 column 20"},
      {"{\"title\":\n  \"a\" x}", "Failed to parse the request body as JSON: expected `,` or `}` at line 2 column 7"},
      {R"({"title":"t"} x)", "Failed to parse the request body as JSON: trailing characters at line 1 column 15"},
      {R"({"title":"t)",
       "Failed to parse the request body as JSON: title: EOF while parsing a string at line 1 column 11"},
  };
  for (const auto& c : cases) EXPECT_EQ(api_json_error(json_request(c.body)), c.text) << c.body;
}

TEST(ApiJson, AcceptsUnknownKeysAndTrailingWhitespace) {
  // The unknown `extra` is skipped with its nested value, an explicit null leaves `prompt` empty,
  // and the absent `tag_ids` raises no error.
  auto r = ApiJson<CreateTodoRequest>::from_request(
      json_request("{\"title\":\"t\",\"extra\":[1,{\"a\":null}],\"prompt\":null}\r\n\t "));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->value.title, "t");
  EXPECT_FALSE(r->value.prompt.has_value());

  auto dir = ApiJson<UpdateProjectDirectoryRequest>::from_request(json_request("{} x"));
  ASSERT_FALSE(dir.has_value());
  EXPECT_EQ(dir.error().message(), "Failed to parse the request body as JSON: trailing characters at line 1 column 4");
}

TEST(ApiJson, BodyStateFromTheTransport) {
  // The body is empty here, yet the answer isn't the EOF parse error, so the transport's state is
  // looked at before any parsing.
  Request big = json_request("");
  big.body_state = BodyState::too_large;
  EXPECT_EQ(api_json_error(big), "Failed to buffer the request body: length limit exceeded");
  Request failed = json_request("");
  failed.body_state = BodyState::failed;
  failed.body_error = "bad chunk";
  EXPECT_EQ(api_json_error(failed), "Failed to buffer the request body: bad chunk");
}

TEST(PlainJson, RejectionsArePlainTextWithTheirOwnStatus) {
  struct Case {
    const char* content_type;
    const char* body;
    BodyState state;
    int status;
    const char* prefix;
  };
  // Each kind of rejection keeps its own status: 415 for the content type, 422 for valid JSON of
  // the wrong type, 400 for broken JSON or a failed read, 413 for the size limit.
  const Case cases[] = {
      {"text/plain", R"({"title":"t"})", BodyState::complete, 415,
       "Expected request with `Content-Type: application/json`"},
      {"application/json", R"({"title":1})", BodyState::complete, 422,
       "Failed to deserialize the JSON body into the target type: title: invalid type"},
      {"application/json", R"({"title":)", BodyState::complete, 400, "Failed to parse the request body as JSON: "},
      {"application/json", "", BodyState::too_large, 413, "Failed to buffer the request body: length limit exceeded"},
      {"application/json", "", BodyState::failed, 400, "Failed to buffer the request body: "},
  };
  for (const auto& c : cases) {
    Request req = json_request(c.body, c.content_type);
    req.body_state = c.state;
    auto r = PlainJson<CreateTodoRequest>::from_request(req);
    ASSERT_FALSE(r.has_value()) << c.body;
    EXPECT_EQ(r.error().status, c.status) << c.body;
    EXPECT_TRUE(r.error().body.starts_with(c.prefix)) << r.error().body;
    EXPECT_EQ(r.error().headers.get("Content-Type").value_or(""), "text/plain; charset=utf-8");
  }
  auto ok = PlainJson<CreateTodoRequest>::from_request(json_request(R"(["t","p",[4]])"));
  ASSERT_TRUE(ok.has_value());
  // With braces this is a vector holding the single value 4, not four zeros.
  EXPECT_EQ(ok->value.tag_ids, std::vector<std::int64_t>{4});
}

TEST(RawBody, TakesAnyContentTypeAndRefusesOverTheLimit) {
  Request req = json_request("\x01\x02 yaml", "");
  auto ok = RawBody::from_request(req);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->bytes, "\x01\x02 yaml");
  Request big = json_request("", "");
  big.body_state = BodyState::too_large;
  auto r = RawBody::from_request(big);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().status, 413);
  EXPECT_EQ(r.error().body, "Failed to buffer the request body: length limit exceeded");
}

TEST(AppError, EnvelopeAndDebugForm) {
  Response nf = AppError::NotFound().into_response();
  EXPECT_EQ(nf.status, 404);
  EXPECT_EQ(nf.body, R"({"code":40001,"data":null,"message":"Not found"})");
  EXPECT_EQ(nf.headers.get("Content-Type").value_or(""), "application/json");
  Response bad = AppError::BadRequest("Todo 7 not found").into_response();
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, R"({"code":40002,"data":null,"message":"Todo 7 not found"})");
  Response internal = AppError::Internal("disk \"full\"").into_response();
  EXPECT_EQ(internal.status, 500);
  EXPECT_EQ(internal.body, R"({"code":50001,"data":null,"message":"disk \"full\""})");

  EXPECT_EQ(AppError::NotFound().debug_string(), "NotFound");
  EXPECT_EQ(AppError::BadRequest("a\"b").debug_string(), R"(BadRequest("a\"b"))");
  // The wording comes from the platform's own text for error 2, with the number added in brackets.
  EXPECT_EQ(AppError::from_io(std::error_code(2, std::system_category())).message(),
            "No such file or directory (os error 2)");
}

TEST(AppError, RespondWrapsValuesInTheEnvelope) {
  // A success has code 0 and its value under `data`; an error passed to `respond` keeps its own
  // status, here 404.
  Response ok = respond(Expected<std::int64_t, AppError>(std::int64_t{5}));
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, R"({"code":0,"data":5,"message":"ok"})");
  Response err = respond(Expected<std::int64_t, AppError>(unexpected(AppError::NotFound())));
  EXPECT_EQ(err.status, 404);
}

}  // namespace zub::http::body_test
