/*
 * Turns a handler's failure into what the client and the log see: the kind picks both the HTTP
 * status and the separate envelope code, and into_response joins them with the message.
 */
#include "http/app_error.hpp"

#include <fmt/format.h>

namespace zub::http {

AppError AppError::from_io(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    // The number is printed only for these two categories, whose values are operating-system or
    // errno codes; another category's number would mislead under that label.
    return Internal(fmt::format("{} (os error {})", ec.message(), ec.value()));
  }
  return Internal(ec.message());
}

int AppError::status() const {
  switch (kind_) {
    case Kind::NotFound:
      return 404;
    case Kind::BadRequest:
      return 400;
    case Kind::Internal:
      return 500;
  }
  return 500;
}

std::int32_t AppError::code() const {
  switch (kind_) {
    case Kind::NotFound:
      return 40001;
    case Kind::BadRequest:
      return 40002;
    case Kind::Internal:
      return 50001;
  }
  return 50001;
}

Response AppError::into_response() const { return Response::json(status(), api_error_body(code(), message_)); }

std::string AppError::debug_string() const {
  switch (kind_) {
    case Kind::NotFound:
      return "NotFound";
    case Kind::BadRequest:
      return "BadRequest(" + json::debug_quote(message_) + ")";
    case Kind::Internal:
      return "Internal(" + json::debug_quote(message_) + ")";
  }
  return {};
}

}  // namespace zub::http
