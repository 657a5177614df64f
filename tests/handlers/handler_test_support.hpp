// Helpers of the in-process route tests: requests dispatched through the server's route table,
// and the envelope texts the routes answer with.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "http/message.hpp"
#include "http/router.hpp"

namespace zub::handlers_test {

inline const char* const kJson = "application/json";

// Dispatches one request; `content_type` empty sends none.
inline http::Response call(const http::Router& router, std::string method, std::string target, std::string body = {},
                           std::string content_type = kJson) {
  http::Request req;
  req.method = std::move(method);
  req.set_target(std::move(target));
  if (!content_type.empty()) req.headers.add("Content-Type", content_type);
  req.body = std::move(body);
  return router.dispatch(req);
}

// {"code":code,"data":null,"message":message}
inline std::string error_envelope(int code, const std::string& message) {
  return R"({"code":)" + std::to_string(code) + R"(,"data":null,"message":)" + nlohmann::json(message).dump() + "}";
}

// {"code":0,"data":"text","message":"ok"}
inline std::string text_envelope(const std::string& text) {
  return R"({"code":0,"data":)" + nlohmann::json(text).dump() + R"(,"message":"ok"})";
}

// The data member of a success envelope.
inline nlohmann::json data_of(const http::Response& r) {
  auto doc = nlohmann::json::parse(r.body, nullptr, false);
  EXPECT_FALSE(doc.is_discarded()) << r.body;
  if (doc.is_discarded()) return nullptr;
  EXPECT_EQ(doc.value("code", -1), 0) << r.body;
  return doc["data"];
}

}  // namespace zub::handlers_test
