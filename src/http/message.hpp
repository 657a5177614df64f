// The HTTP request and response as handlers see them: plain values, no transport types.
// Not thread-safe; each request belongs to the one worker that handles it, and a handler
// returns its response by value.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/expected.hpp"

namespace zub::http {

// Requests and the bodies the body readers accept are limited to 10 MiB.
inline constexpr std::size_t kBodyLimit = 10 * 1024 * 1024;

// Header fields in arrival order; names compare without regard to ASCII case.
class Headers {
 public:
  // The first value of the field, or none.
  std::optional<std::string_view> get(std::string_view name) const;
  // Every value of the field, in order.
  std::vector<std::string_view> get_all(std::string_view name) const;
  bool has(std::string_view name) const { return get(name).has_value(); }
  // Replaces every field of that name by one.
  void set(std::string_view name, std::string value);
  void add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }
  void remove(std::string_view name);

  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

bool iequals(std::string_view a, std::string_view b);

// Why a request body is not available in full.
enum class BodyState {
  complete,   // `body` holds the whole body (possibly empty)
  too_large,  // the body exceeds kBodyLimit; `body` holds nothing useful
  failed,     // reading failed; `body_error` says why
};

struct Response;
class BodySource;

struct Request {
  std::string method;  // upper case as sent: "GET", "POST", ...
  std::string target;  // as sent: path and query
  std::string path;    // the target up to '?', still percent-encoded
  std::string query;   // after '?', without it; empty when there is none
  int version = 11;    // 10 or 11
  Headers headers;
  std::string body;
  BodyState body_state = BodyState::complete;
  std::string body_error;
  // Path parameters captured by the router, percent-decoded, in pattern order.
  std::vector<std::pair<std::string, std::string>> params;
  // Set while a handler registered Blocking::at_once_first runs where the request was read: it
  // must not wait then, and answers Response::pass_to_pool() when it would.
  bool at_once = false;

  // Splits `target` into `path` and `query`.
  void set_target(std::string t);

  // The captured text of a path parameter; empty when the route has no such parameter.
  std::string_view param(std::string_view name) const;
  // A path parameter read as a signed 64-bit integer; a value that does not parse gives the
  // plain-text 400 "Invalid URL: Cannot parse `abc` to a `i64`".
  Expected<std::int64_t, Response> param_i64(std::string_view name) const;
};

struct Response {
  // Delivers an answer that comes later; called once, from any thread.
  using Reply = std::function<void(Response)>;

  int status = 200;
  Headers headers;
  std::string body;
  // A body shared with other answers and never changed (a kept answer): when set it is what is
  // sent, and `body` stays empty. Read either through body_view().
  std::shared_ptr<const std::string> shared_body;
  // Set for a body made as it is sent (http/body_stream.hpp): the body is `body` followed by
  // every part the source gives. Empty for a body held whole.
  std::shared_ptr<BodySource> stream;
  // Set for an answer that comes later: the handler has started work that holds no thread while
  // it runs (a program it waits for, say), and the server calls `later` with the Reply that
  // finishes the request. Empty for an answer given at once.
  std::function<void(Reply)> later;
  // Set by pass_to_pool: no answer, the request is to run again on the worker pool.
  bool to_pool = false;

  // The answer of a handler asked `at_once` that would have to wait (see Request::at_once).
  static Response pass_to_pool();
  // An answer that `start` gives later through its Reply.
  static Response deferred(std::function<void(Reply)> start);

  // A body with its Content-Type.
  static Response with_body(int status, std::string content_type, std::string body);
  // "text/plain; charset=utf-8".
  static Response text(int status, std::string body);
  // "application/json".
  static Response json(int status, std::string body);
  // "application/json", with a shared body (see shared_body).
  static Response json(int status, std::shared_ptr<const std::string> body);
  // A body made as it is sent, with its Content-Type.
  static Response streamed(int status, std::string content_type, std::shared_ptr<BodySource> source);
  // No body and no Content-Type.
  static Response empty(int status);

  // The body as it will be sent: the shared one when set.
  std::string_view body_view() const { return shared_body ? std::string_view(*shared_body) : std::string_view(body); }
};

// Decodes %XX escapes; a '%' not followed by two hex digits stays as it is.
// `plus_as_space` for query strings.
std::string percent_decode(std::string_view text, bool plus_as_space = false);

bool is_valid_utf8(std::string_view text);

// The pairs of an application/x-www-form-urlencoded query, decoded, in order.
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query);

// The plain-text 400 answer of a query string that does not fit its record:
// "Failed to deserialize query string: {reason}".
Response query_rejection(std::string_view reason);

}  // namespace zub::http
