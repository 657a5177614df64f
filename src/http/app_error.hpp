// The handlers' one error type and its answer in the JSON envelope
// ({"code":...,"data":null,"message":...}). Plain value; not shared between threads.
#pragma once

#include <cstdint>
#include <string>
#include <system_error>
#include <utility>

#include "common/expected.hpp"
#include "common/json_codec.hpp"
#include "http/message.hpp"
#include "models/api_response.hpp"

namespace zub::http {

class AppError {
 public:
  enum class Kind { NotFound, BadRequest, Internal };

  static AppError NotFound() { return AppError(Kind::NotFound, "Not found"); }
  static AppError BadRequest(std::string text) { return AppError(Kind::BadRequest, std::move(text)); }
  static AppError Internal(std::string text) { return AppError(Kind::Internal, std::move(text)); }
  // A file or operating-system error: Internal with "{description} (os error N)" for a
  // system error, else the error's own message.
  static AppError from_io(const std::error_code& ec);

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  int status() const;         // 404, 400, 500
  std::int32_t code() const;  // 40001, 40002, 50001

  // The envelope answer: status, Content-Type "application/json", data null.
  Response into_response() const;
  // `NotFound`, `BadRequest("text")` or `Internal("text")`, for log lines.
  std::string debug_string() const;

  bool operator==(const AppError&) const = default;

 private:
  AppError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  Kind kind_;
  std::string message_;
};

// 200 with the success envelope of `data`.
template <class T>
Response ok_json(T data) {
  std::string body;
  json::encode_to(body, ApiResponse<T>::ok(std::move(data)));
  return Response::json(200, std::move(body));
}

// The handler's answer: the success envelope of the value, or the error's envelope.
template <class T>
Response respond(Expected<T, AppError> result) {
  if (!result) return result.error().into_response();
  return ok_json(std::move(result).value());
}

}  // namespace zub::http
