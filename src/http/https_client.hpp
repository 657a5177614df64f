// A small HTTPS (and loopback HTTP) client for calls to outside services: TLS verified against
// the system store (plus ZUB_EXTRA_CA_FILE or the settings given), proxies from the usual
// environment variables, bounded reply size and time. Every client of the process shares one TLS
// context per set of trust settings and its kept connections: a connection whose reply allows it
// carries the next request to the same peer (HTTP/1.1 keep-alive), unless the peer has closed it
// or announced its close since (its end, a TLS close_notify, also one read with the answer); a
// peer seen ending its connections soon after answering gets new ones for a while. When a kept
// connection ends under a request before its answer, the request is sent again, once, on a new
// one only when the peer cannot have acted on it (none of it went out) or the method may be
// repeated (GET, HEAD, OPTIONS, PUT, DELETE); any request that went out, whole or in part, and got
// no whole answer fails with a text saying that the peer may have acted on it.
// Asio-free; a client is immutable once built and may be shared between threads. `send` blocks
// its caller until the exchange is over; `send_async` hands the exchange to the one outbound client
// context and returns at once, its completion called there.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/expected.hpp"
#include "http/outbound.hpp"

namespace zub::http {

struct ClientRequest {
  std::string method = "GET";
  std::string url;  // absolute http(s) URL
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // sent with Content-Length when the method is not GET, or when not empty
};

struct ClientResponse {
  int status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct HttpsClientOptions {
  TlsSettings tls = TlsSettings::from_environment();
  // The whole exchange (connect, TLS, request, reply) must finish within this time.
  std::chrono::milliseconds timeout{std::chrono::seconds(60)};
  std::size_t max_body = 16 * 1024 * 1024;  // a longer reply body fails the call
  std::string user_agent = "zub";
};

class HttpsClient {
 public:
  explicit HttpsClient(HttpsClientOptions options = {}) : options_(std::move(options)) {}

  // Sends the request and reads the whole reply, whatever its status. The error text says
  // what failed ("connection refused", "certificate verify failed (...)", "timed out", ...);
  // it never contains request headers or bodies.
  Expected<ClientResponse, std::string> send(const ClientRequest& request) const;

  using Completion = std::function<void(Expected<ClientResponse, std::string>)>;
  // The same exchange without waiting: `done` is called once with the reply or the error text,
  // on the outbound client's thread (on the caller's, before send_async returns, when the request
  // cannot be made at all: a bad URL, no thread for the client). `done` must not block: the
  // client thread runs every outbound request of the process. Past the time limit `done` gets
  // "timed out" at once and the exchange is ended where it stands.
  void send_async(const ClientRequest& request, Completion done) const;

  const HttpsClientOptions& options() const { return options_; }

 private:
  HttpsClientOptions options_;
};

}  // namespace zub::http
