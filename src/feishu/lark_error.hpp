// The error of the open-platform REST calls and its display texts. Plain value; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace zub::feishu {

struct LarkAPIError {
  enum class Kind {
    IoError,
    InvalidParameter,
    DeserializeError,
    RequestError,
    UrlParseError,
    ApiErrorWithRequestId,
    MissingAccessToken,
    BadRequest,
    DataError,
    ApiError,
  } kind = Kind::RequestError;
  std::string message;                    // the text of the variant, or the API message
  std::int32_t code = 0;                  // ApiError, ApiErrorWithRequestId
  std::optional<std::string> request_id;  // ApiErrorWithRequestId

  static LarkAPIError request_error(std::string text) { return make(Kind::RequestError, std::move(text)); }
  static LarkAPIError invalid_parameter(std::string text) { return make(Kind::InvalidParameter, std::move(text)); }
  static LarkAPIError make(Kind kind, std::string text) {
    LarkAPIError e;
    e.kind = kind;
    e.message = std::move(text);
    return e;
  }

  // "HTTP request failed: ...", "API error: msg (code: 5)", "Missing access token", ...
  std::string to_string() const;
};

}  // namespace zub::feishu
