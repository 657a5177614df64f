/*
 * Turns an error into one line of display text, with the kind deciding which of the other fields
 * appear.
 */
#include "feishu/lark_error.hpp"

#include "common/json.hpp"

namespace zub::feishu {

std::string LarkAPIError::to_string() const {
  switch (kind) {
    case Kind::IoError:
      return "IO error: " + message;
    case Kind::InvalidParameter:
      return "Invalid parameter: " + message;
    case Kind::DeserializeError:
      return "JSON deserialization error: " + message;
    case Kind::RequestError:
      return "HTTP request failed: " + message;
    case Kind::UrlParseError:
      return "URL parse error: " + message;
    case Kind::ApiErrorWithRequestId:
      // The id is shown quoted or as None, for example "API error: msg (code: 5, request_id:
      // None)".
      return "API error: " + message + " (code: " + std::to_string(code) +
             ", request_id: " + (request_id ? "Some(" + json::debug_quote(*request_id) + ")" : std::string("None")) +
             ")";
    case Kind::MissingAccessToken:
      return "Missing access token";
    case Kind::BadRequest:
      return "Bad request: " + message;
    case Kind::DataError:
      return "Data error: " + message;
    case Kind::ApiError:
      return "API error: " + message + " (code: " + std::to_string(code) + ")";
  }
  // Every enumerator returns above, so this is reached only by a value outside the enumeration.
  return message;
}

}  // namespace zub::feishu
