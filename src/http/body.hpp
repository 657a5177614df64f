// The handlers' request-body readers: `ApiJson<T>` (rejections in the envelope), `PlainJson<T>`
// and `RawBody` (plain-text rejections). Stateless; safe from any thread; values are the caller's.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "common/expected.hpp"
#include "common/json_codec.hpp"
#include "http/app_error.hpp"
#include "http/message.hpp"

namespace zub::http {

// Each reader is the last thing a handler takes from its request; the content type is looked
// at first, then the body's state from the transport (over the limit, failed), then the JSON.
struct BodyRejection {
  enum class Kind {
    content_type,  // no JSON Content-Type
    too_large,     // over kBodyLimit
    read_failed,   // the transport could not read the body
    syntax,        // malformed JSON, early end, trailing characters
    data,          // well-formed JSON that does not fit the record
  };
  Kind kind;
  std::string text;
};

// "application/json", "application/json; charset=utf-8", "application/vnd.x+json", in any
// ASCII case; the header must be made of visible ASCII and tabs and parse as a media type.
bool is_json_content_type(const Request& req);

// Content type and body state, in this order.
Expected<void, BodyRejection> check_json_body(const Request& req);
// The body state alone (for raw bodies).
Expected<void, BodyRejection> check_body_state(const Request& req);
BodyRejection json_rejection(const json::Error& e);

template <class T>
Expected<T, BodyRejection> read_json_body(const Request& req) {
  ZUB_TRY(check_json_body(req));
  auto value = json::decode<T>(req.body);
  if (!value) return unexpected(json_rejection(value.error()));
  return std::move(value).value();
}

// The plain-text answer of a rejection: 415, 413, 400 (read failure, syntax) or 422 (data).
Response plain_rejection(const BodyRejection& r);

template <class T>
struct ApiJson {
  T value;

  static Expected<ApiJson, AppError> from_request(const Request& req) {
    auto v = read_json_body<T>(req);
    if (!v) return unexpected(AppError::BadRequest(std::move(v.error().text)));
    return ApiJson{std::move(v).value()};
  }
};

template <class T>
struct PlainJson {
  T value;

  static Expected<PlainJson, Response> from_request(const Request& req) {
    auto v = read_json_body<T>(req);
    if (!v) return unexpected(plain_rejection(v.error()));
    return PlainJson{std::move(v).value()};
  }
};

// The body as bytes, whatever the content type; the request's body is moved out.
struct RawBody {
  std::string bytes;

  static Expected<RawBody, Response> from_request(Request& req);
};

}  // namespace zub::http
