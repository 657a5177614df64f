/*
 * Decides whether a request's body may be read and turns each refusal into an answer. JSON readers
 * pass through check_json_body, which looks at the Content-Type before the body state, and hand a
 * decode error to json_rejection; RawBody checks the state alone. plain_rejection maps the
 * refusal's kind to a status, whereas ApiJson keeps just the text and answers 400 through
 * AppError.
 */
#include "http/body.hpp"

namespace zub::http {
namespace body_impl {

constexpr std::string_view kContentTypeText = "Expected request with `Content-Type: application/json`";
constexpr std::string_view kBufferPrefix = "Failed to buffer the request body: ";

bool is_tchar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_ows(char c) { return c == ' ' || c == '\t'; }

// One media type: type "/" subtype *( OWS ";" OWS name "=" ( token / quoted-string ) ) OWS.
bool parse_media_type(std::string_view s, std::string_view& type, std::string_view& subtype) {
  // Both lambdas share this cursor, which moves only forward; type and subtype come out as views
  // into s, so they last no longer than its bytes.
  std::size_t i = 0;
  auto token = [&](std::string_view& out) {
    std::size_t start = i;
    while (i < s.size() && is_tchar(s[i])) ++i;
    out = s.substr(start, i - start);
    return !out.empty();
  };
  auto skip_ows = [&] {
    while (i < s.size() && is_ows(s[i])) ++i;
  };
  skip_ows();
  if (!token(type)) return false;
  if (i >= s.size() || s[i] != '/') return false;
  ++i;
  if (!token(subtype)) return false;
  for (;;) {
    skip_ows();
    // Success is possible only at the end of the input: "application/json x" stops at x, which is
    // no ";", and fails.
    if (i == s.size()) return true;
    if (s[i] != ';') return false;
    ++i;
    skip_ows();
    if (i == s.size()) return true;  // a trailing ";" names no parameter
    std::string_view name;
    if (!token(name)) return false;
    if (i >= s.size() || s[i] != '=') return false;
    ++i;
    if (i < s.size() && s[i] == '"') {
      ++i;
      bool closed = false;
      while (i < s.size()) {
        // A backslash takes the next character along, so an escaped quote does not end the string;
        // as the last character it leaves the string unclosed and the value is refused.
        if (s[i] == '\\' && i + 1 < s.size()) {
          i += 2;
          continue;
        }
        if (s[i] == '"') {
          ++i;
          closed = true;
          break;
        }
        ++i;
      }
      if (!closed) return false;
    } else {
      std::string_view value;
      if (!token(value)) return false;
    }
  }
}

bool ends_with_ci(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && iequals(s.substr(s.size() - suffix.size()), suffix);
}

}  // namespace body_impl

bool is_json_content_type(const Request& req) {
  auto value = req.headers.get("Content-Type");
  if (!value) return false;
  for (char c : *value) {
    unsigned char u = static_cast<unsigned char>(c);
    if (!(u == '\t' || (u >= 0x20 && u <= 0x7E))) return false;
  }
  std::string_view type, subtype;
  if (!body_impl::parse_media_type(*value, type, subtype)) return false;
  if (!iequals(type, "application")) return false;
  // The length test asks for something before the suffix: "a+json" has 6 characters and passes, a
  // bare "+json" has 5 and does not.
  return iequals(subtype, "json") || (subtype.size() > 5 && body_impl::ends_with_ci(subtype, "+json"));
}

Expected<void, BodyRejection> check_body_state(const Request& req) {
  switch (req.body_state) {
    case BodyState::complete:
      return {};
    case BodyState::too_large:
      return unexpected(BodyRejection{BodyRejection::Kind::too_large,
                                      std::string(body_impl::kBufferPrefix) + "length limit exceeded"});
    case BodyState::failed:
      return unexpected(
          BodyRejection{BodyRejection::Kind::read_failed, std::string(body_impl::kBufferPrefix) + req.body_error});
  }
  return {};
}

Expected<void, BodyRejection> check_json_body(const Request& req) {
  // Tested first, so a body that is both over the limit and of another type is refused for its
  // type: 415, not 413, in plain text.
  if (!is_json_content_type(req)) {
    return unexpected(BodyRejection{BodyRejection::Kind::content_type, std::string(body_impl::kContentTypeText)});
  }
  return check_body_state(req);
}

BodyRejection json_rejection(const json::Error& e) {
  if (e.is_syntax()) {
    return {BodyRejection::Kind::syntax, "Failed to parse the request body as JSON: " + e.to_string()};
  }
  return {BodyRejection::Kind::data, "Failed to deserialize the JSON body into the target type: " + e.to_string()};
}

Response plain_rejection(const BodyRejection& r) {
  int status = 400;
  switch (r.kind) {
    case BodyRejection::Kind::content_type:
      status = 415;
      break;
    case BodyRejection::Kind::too_large:
      status = 413;
      break;
    case BodyRejection::Kind::read_failed:
      status = 400;
      break;
    case BodyRejection::Kind::syntax:
      status = 400;
      break;
    case BodyRejection::Kind::data:
      status = 422;
      break;
  }
  return Response::text(status, r.text);
}

Expected<RawBody, Response> RawBody::from_request(Request& req) {
  if (auto ok = check_body_state(req); !ok) return unexpected(plain_rejection(ok.error()));
  // The body is moved out only after the state check, so a refused request still has it; after
  // success the request's own body must not be relied on.
  return RawBody{std::move(req.body)};
}

}  // namespace zub::http
