// The HTTP client of the command-line commands: one base URL, one blocking HTTP/1.1 request
// over plain TCP at a time, the answer (with a length, chunked or ended by the close) read as it
// arrives, as the API's JSON envelope.
// Not thread-safe; one instance per command. Results own their data.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "cli/json_stream.hpp"
#include "common/expected.hpp"
#include "common/json_codec.hpp"
#include "models/api_response.hpp"

namespace zub::cli {

// Every byte outside the unreserved set (letters, digits, "-", ".", "_", "~") written %XX.
std::string percent_encode(std::string_view text);

struct HttpAnswer {
  int status = 0;
  std::string body;
};

class ApiClient {
 public:
  // Every "/" at the end of the base URL is removed; nothing else is changed.
  explicit ApiClient(std::string base_url);

  const std::string& base_url() const { return base_url_; }

  // Limits for making the connection and for the whole exchange after it. Without them a
  // request waits as long as the server and the operating system let it.
  void set_timeouts(std::chrono::milliseconds connect, std::chrono::milliseconds answer) {
    connect_timeout_ = connect;
    answer_timeout_ = answer;
  }

  // `path` begins with "/" and is relative to the API prefix "/xyz"; a query in it must
  // already be encoded. The answer is read as ApiResponse<T> whatever its HTTP status.
  template <class T>
  Expected<ApiResponse<T>, std::string> get(std::string_view path) {
    return decode<T>(send("GET", path, std::nullopt));
  }
  // As get, with `narrowing` ("name=value&...", encoded) added to the request's query: parameters
  // that only leave out of the answer what the caller does not read. The URL its errors name is
  // `path`'s alone, as the same request without them would name it.
  template <class T>
  Expected<ApiResponse<T>, std::string> get_narrowed(std::string_view path, std::string_view narrowing) {
    return decode<T>(send("GET", path, std::nullopt, narrowing));
  }
  template <class T>
  Expected<ApiResponse<T>, std::string> del(std::string_view path) {
    return decode<T>(send("DELETE", path, std::nullopt));
  }
  // The body is a typed request record (members in declaration order) or an untyped value
  // (nlohmann::json, members in key order).
  template <class T, class B>
  Expected<ApiResponse<T>, std::string> post(std::string_view path, const B& body) {
    return decode<T>(send("POST", path, body_text(body)));
  }
  template <class T, class B>
  Expected<ApiResponse<T>, std::string> put(std::string_view path, const B& body) {
    return decode<T>(send("PUT", path, body_text(body)));
  }

  // One request to base URL + "/xyz" + path (and `narrowing` added to its query, as get_narrowed
  // says); a body is sent as application/json.
  Expected<HttpAnswer, std::string> send(std::string_view method, std::string_view path,
                                         const std::optional<std::string>& body, std::string_view narrowing = {});

  // A GET whose answer, whatever its HTTP status, is read into a value tree as it arrives (keys
  // sorted), never held whole as text: for answers that can be very large.
  Expected<nlohmann::json, std::string> get_tree(std::string_view path);

 private:
  // Given the answer's status and its body as it arrives; its error is the exchange's.
  using AnswerReader = std::function<Expected<void, std::string>(int status, const TextSource& body)>;
  Expected<void, std::string> exchange(std::string_view method, std::string_view path,
                                       const std::optional<std::string>& body, const AnswerReader& read,
                                       std::string_view narrowing = {});

  template <class B>
  static std::string body_text(const B& body) {
    std::string out;
    json::Writer w(out);
    if constexpr (std::is_same_v<B, nlohmann::json> || std::is_same_v<B, nlohmann::ordered_json>) {
      w.value(body);
    } else {
      json::Codec<B>::write(w, body);
    }
    return out;
  }

  template <class T>
  static Expected<ApiResponse<T>, std::string> decode(Expected<HttpAnswer, std::string> answer) {
    if (!answer) return unexpected(std::move(answer).error());
    auto r = json::decode<ApiResponse<T>>(answer->body);
    if (!r) return unexpected("error decoding response body: " + r.error().to_string());
    return std::move(*r);
  }

  std::string base_url_;
  std::optional<std::chrono::milliseconds> connect_timeout_;
  std::optional<std::chrono::milliseconds> answer_timeout_;
};

}  // namespace zub::cli
