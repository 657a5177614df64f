// End-to-end tests of the project-directory routes against the zub executable under a
// temporary HOME: listing order, find-or-create, renaming, deleting and the refusals.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "support/http_client.hpp"
#include "support/server_process.hpp"

namespace zub::project_directory_routes_test {

using nlohmann::json;

// Each test talks over HTTP to a server of its own: the fixture starts it, `call` sends a request,
// `data_of` checks the success envelope and hands on its data, and `listed_paths` reads back what
// was stored. The home directory is new for every test, so the table starts empty and ids count
// from 1, which the literal ids below rely on. Most refusals are compared as whole bodies, so
// their wording and member order count as well as the status.
const test::HeaderList kJson = {{"Content-Type", "application/json"}};

class ProjectDirectoryRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<test::LiveServer>(home_.path);
    // A fatal failure here keeps the test body from running, and the port is not asked of a server
    // that failed to start.
    ASSERT_TRUE(server_->ready()) << server_->out() << server_->err();
    client_ = std::make_unique<test::HttpClient>(server_->port());
  }

  // An empty body goes out without a Content-Type; any other is sent as JSON. A test that needs a
  // body without the header has to use `client_` directly.
  test::HttpResponse call(std::string_view method, std::string_view target, std::string_view body = {}) {
    return client_->request(method, target, body.empty() ? test::HeaderList{} : kJson, body);
  }
  // The data of a success envelope.
  json data_of(const test::HttpResponse& r) {
    EXPECT_EQ(r.status, 200) << r.body;
    // The checks around this do not stop the test, but a body that is not JSON throws here and
    // fails it.
    auto body = json::parse(r.body);
    EXPECT_EQ(body["code"], 0) << r.body;
    EXPECT_EQ(body["message"], "ok") << r.body;
    return body["data"];
  }
  // Keeps the order of the answer and does not sort, so callers can check the server's own
  // ordering.
  std::vector<std::string> listed_paths() {
    std::vector<std::string> paths;
    for (const auto& d : data_of(call("GET", "/xyz/project-directories"))) paths.push_back(d["path"]);
    return paths;
  }

  // Declared first and so destroyed last: the client goes, then the server, and only then the
  // directory the server runs in.
  test::TempDir home_;
  std::unique_ptr<test::LiveServer> server_;
  std::unique_ptr<test::HttpClient> client_;
};

// The message passes through `json` to be escaped: `string "x"` becomes `string \"x\"` in the
// expected text.
std::string envelope(int code, const std::string& message) {
  return R"({"code":)" + std::to_string(code) + R"(,"data":null,"message":)" + json(message).dump() + "}";
}

TEST_F(ProjectDirectoryRoutesTest, CreateFindsOrAddsAndListsByPath) {
  EXPECT_EQ(call("GET", "/xyz/project-directories").body, R"({"code":0,"data":[],"message":"ok"})");

  auto created = call("POST", "/xyz/project-directories", R"({"path":"/b/proj","name":"B"})");
  // The whole body has to match, which fixes the member order, the first id and the three digits
  // of milliseconds. The two groups capture created_at and updated_at.
  const std::regex shape(
      R"re(\{"code":0,"data":\{"id":1,"path":"/b/proj","name":"B","created_at":"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)","updated_at":"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)"\},"message":"ok"\})re");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(created.body, m, shape)) << created.body;
  EXPECT_EQ(m[1], m[2]) << "one time stamp for both";

  // A stored path comes back as it is: the new name is not applied and no row is added.
  auto again = call("POST", "/xyz/project-directories", R"({"path":"/b/proj","name":"other"})");
  // Equal bytes include updated_at, so finding a row does not touch it.
  EXPECT_EQ(again.body, created.body);

  // The path is kept as sent: a trailing space makes another directory.
  auto spaced = data_of(call("POST", "/xyz/project-directories", R"({"path":"/b/proj "})"));
  EXPECT_EQ(spaced["id"], 2);
  EXPECT_EQ(spaced["path"], "/b/proj ");
  EXPECT_TRUE(spaced["name"].is_null());

  // The array form of the body, with the name given as null.
  auto array = data_of(call("POST", "/xyz/project-directories", R"(["/A/x",null])"));
  EXPECT_EQ(array["id"], 3);
  EXPECT_TRUE(array["name"].is_null());

  // Byte order: upper case before lower case.
  EXPECT_EQ(listed_paths(), (std::vector<std::string>{"/A/x", "/b/proj", "/b/proj "}));
}

TEST_F(ProjectDirectoryRoutesTest, CreateRefusals) {
  // A blank path is refused inside a 200 answer.
  for (const char* body : {R"({"path":""})", R"({"path":"   "})", R"({"path":" \t\n\u3000"})"}) {
    auto r = call("POST", "/xyz/project-directories", body);
    EXPECT_EQ(r.status, 200) << body;
    EXPECT_EQ(r.body, envelope(40002, "Path is required")) << body;
  }

  const std::string prefix = "Failed to deserialize the JSON body into the target type: ";
  struct Case {
    std::string body;
    std::string message;
  };
  // The column is where parsing stopped, counted from 1. In `{"path":"/a","path":"/b"}` the second
  // key fills columns 14 to 19, so the duplicate is reported at 19, before its value is read.
  const std::vector<Case> cases = {
      {"{}", prefix + "missing field `path` at line 1 column 2"},
      {R"({"path":"/a","path":"/b"})", prefix + "duplicate field `path` at line 1 column 19"},
      {R"({"path":"/a","name":"x","name":"y"})", prefix + "duplicate field `name` at line 1 column 30"},
      {R"({"path":7})", prefix + "path: invalid type: integer `7`, expected a string at line 1 column 9"},
      {R"(["/A/y"])",
       prefix + "invalid length 1, expected struct CreateProjectDirectoryRequest with 2 elements at line 1 column 8"},
      {R"("x")",
       prefix + "invalid type: string \"x\", expected struct CreateProjectDirectoryRequest at line 1 column 3"},
  };
  for (const auto& c : cases) {
    auto r = call("POST", "/xyz/project-directories", c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(r.body, envelope(40002, c.message)) << c.body;
  }
  auto untyped = client_->request("POST", "/xyz/project-directories", {}, R"({"path":"/a"})");
  EXPECT_EQ(untyped.status, 400);
  EXPECT_EQ(untyped.body, envelope(40002, "Expected request with `Content-Type: application/json`"));

  // Covers the blank paths as well: no refusal above left a row.
  EXPECT_TRUE(listed_paths().empty());
}

TEST_F(ProjectDirectoryRoutesTest, RenameAndDelete) {
  auto dir = data_of(call("POST", "/xyz/project-directories", R"({"path":"/w","name":"W"})"));
  const std::string target = "/xyz/project-directories/" + std::to_string(dir["id"].get<int>());

  EXPECT_EQ(call("PUT", target, R"({"name":"New","path":"/ignored"})").body,
            R"({"code":0,"data":null,"message":"ok"})");
  auto renamed = data_of(call("GET", "/xyz/project-directories"))[0];
  EXPECT_EQ(renamed["name"], "New");
  EXPECT_EQ(renamed["path"], "/w");
  EXPECT_EQ(renamed["created_at"], dir["created_at"]);

  // A body without a name clears it and renews updated_at.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(data_of(call("PUT", target, "{}")), nullptr);
  auto cleared = data_of(call("GET", "/xyz/project-directories"))[0];
  EXPECT_TRUE(cleared["name"].is_null());
  // The time stamps have a fixed width, so comparing them as text compares the times. They count
  // milliseconds, and without the pause both could be equal.
  EXPECT_GT(cleared["updated_at"].get<std::string>(), renamed["updated_at"].get<std::string>());

  auto missing = call("PUT", "/xyz/project-directories/999", R"({"name":"x"})");
  EXPECT_EQ(missing.status, 500);
  EXPECT_EQ(missing.body, envelope(50001, "None of the records are updated"));
  auto bad_body = call("PUT", target, R"({"name":1})");
  EXPECT_EQ(bad_body.status, 400);

  // Unlike a rename, deleting an unknown id succeeds.
  EXPECT_EQ(data_of(call("DELETE", "/xyz/project-directories/999")), nullptr);
  EXPECT_EQ(data_of(call("DELETE", target)), nullptr);
  EXPECT_TRUE(listed_paths().empty());
}

TEST_F(ProjectDirectoryRoutesTest, PathParameterAndMethodRefusals) {
  for (const char* method : {"PUT", "DELETE"}) {
    // `method` is a C string, so one side is made a std::string to compare the text and not the
    // pointers.
    auto r = call(method, "/xyz/project-directories/abc", method == std::string("PUT") ? R"({"name":"x"})" : "");
    EXPECT_EQ(r.status, 400) << method;
    EXPECT_EQ(r.body, "Invalid URL: Cannot parse `abc` to a `i64`") << method;
    EXPECT_EQ(r.header("Content-Type").value_or(""), "text/plain; charset=utf-8") << method;
  }
  // The id is read before the body.
  EXPECT_EQ(call("PUT", "/xyz/project-directories/1x", "not json").status, 400);
  EXPECT_EQ(call("PUT", "/xyz/project-directories/1x", "not json").body, "Invalid URL: Cannot parse `1x` to a `i64`");

  // Both paths exist for other methods, hence 405 and not 404.
  EXPECT_EQ(call("POST", "/xyz/project-directories/1", R"({"path":"/a"})").status, 405);
  EXPECT_EQ(call("DELETE", "/xyz/project-directories").status, 405);
}

TEST_F(ProjectDirectoryRoutesTest, ConcurrentCreatesOfOnePathGiveOneRow) {
  constexpr int kClients = 8;
  // Sized before the threads start and never resized, so each thread writes its own element
  // without a lock.
  std::vector<std::string> answers(kClients);
  std::vector<std::thread> threads;
  const auto port = server_->port();
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&answers, i, port] {
      answers[i] = test::http_request(port, "POST", "/xyz/project-directories", kJson, R"({"path":"/same"})").body;
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& a : answers) EXPECT_EQ(a, answers[0]);
  // Eight identical errors would pass the comparison above; this makes sure the shared answer is a
  // success.
  EXPECT_EQ(json::parse(answers[0])["code"], 0) << answers[0];
  EXPECT_EQ(listed_paths(), std::vector<std::string>{"/same"});
}

}  // namespace zub::project_directory_routes_test
