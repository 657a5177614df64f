// Fixtures of the todo, tag and template handler tests: a live zub server with one client and
// JSON helpers, and an in-process AppState over an in-memory database for cases that need
// rows the API cannot make.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <string_view>

#include "support/http_client.hpp"
#include "support/server_process.hpp"
#include "support/in_process_app.hpp"

namespace zub::handlers::todo_handlers_fixture {

using Json = nlohmann::ordered_json;

inline const std::string kNotFound = R"({"code":40001,"data":null,"message":"Not found"})";
inline const std::string kOkNull = R"({"code":0,"data":null,"message":"ok"})";

// The whole answer of an error in the envelope.
inline std::string error_body(int code, const std::string& message) {
  return R"({"code":)" + std::to_string(code) + R"(,"data":null,"message":)" + Json(message).dump() + "}";
}

// A stored time stamp as the handlers write it: UTC with milliseconds.
inline bool is_timestamp(const Json& value) {
  static const std::regex form(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");
  return value.is_string() && std::regex_match(value.get<std::string>(), form);
}

// A zub server of its own per test, with one connection to it.
class LiveApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.ready()) << server_.output();
    client_ = std::make_unique<test::HttpClient>(server_.port());
  }

  // A request; a body is sent as JSON.
  test::HttpResponse call(std::string_view method, std::string_view target, std::string_view body = {}) {
    test::HeaderList headers;
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    return client_->request(method, target, headers, body);
  }

  // The data of a success; fails the test on anything else.
  Json data(const test::HttpResponse& r) {
    EXPECT_EQ(r.status, 200) << r.body;
    auto body = Json::parse(r.body, nullptr, false);
    EXPECT_TRUE(body.is_object() && body.value("code", -1) == 0 && body.value("message", "") == "ok") << r.body;
    return body.is_object() && body.contains("data") ? body["data"] : Json();
  }

  // The data of a request that must succeed.
  Json ok(std::string_view method, std::string_view target, std::string_view body = {}) {
    return data(call(method, target, body));
  }

  test::LiveServer server_;
  std::unique_ptr<test::HttpClient> client_;
};

// The handlers' state over a fresh in-memory database.
using InProcessState = test::InProcessApp;

}  // namespace zub::handlers::todo_handlers_fixture
