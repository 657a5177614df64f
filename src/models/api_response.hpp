// The envelope of every JSON answer of the API: {"code":0,"data":...,"message":"ok"}.
#pragma once

#include <optional>
#include <string>

#include "common/json_codec.hpp"

namespace zub {

// The data of an answer that carries nothing: always written as null, read only from null.
struct Nothing {};

template <class T>
struct ApiResponse {
  std::int32_t code = 0;
  std::optional<T> data;
  std::string message;

  static ApiResponse ok(T value) { return ApiResponse{0, std::move(value), "ok"}; }
};

inline ApiResponse<Nothing> api_ok() { return ApiResponse<Nothing>{0, std::nullopt, "ok"}; }

// An error envelope: the given code and message, data null.
inline std::string api_error_body(std::int32_t code, const std::string& message) {
  std::string out;
  json::Writer w(out);
  w.raw("{\"code\":");
  w.integer(code);
  w.raw(",\"data\":null,\"message\":");
  w.string(message);
  w.raw("}");
  return out;
}

}  // namespace zub

template <>
struct zub::json::Codec<zub::Nothing> {
  static constexpr std::string_view expecting() { return "unit"; }
  static void write(Writer& w, const zub::Nothing&) { w.null(); }
  static zub::Nothing read(Reader& r) {
    if (r.peek_ws() == 'n') {
      r.parse_null();
      return {};
    }
    if (r.peek_ws() < 0) r.fail_at_peek(Category::syntax, "EOF while parsing a value");
    r.invalid_type(expecting());
  }
};

template <class T>
struct zub::json::Describe<zub::ApiResponse<T>> {
  static constexpr std::string_view name = "ApiResponse";
  static constexpr auto fields =
      std::make_tuple(field("code", &zub::ApiResponse<T>::code), field("data", &zub::ApiResponse<T>::data),
                      field("message", &zub::ApiResponse<T>::message));
};
