// Minimal blocking HTTP/1.1 and WebSocket clients over POSIX sockets, for tests that talk to
// a real server on 127.0.0.1. Not thread-safe; one client per test thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zub::test {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse {
  int status = 0;  // 0 when the exchange failed; `error` says why
  HeaderList headers;
  std::string body;
  std::string error;

  // The first value of a header (name compared without regard to case), or none.
  std::optional<std::string> header(std::string_view name) const;
};

// One connection, reused between requests while the server keeps it open.
class HttpClient {
 public:
  explicit HttpClient(std::uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request and reads the answer (skipping interim 1xx answers). Adds Host
  // ("127.0.0.1:{port}") and Content-Length unless given.
  HttpResponse request(std::string_view method, std::string_view target, const HeaderList& headers = {},
                       std::string_view body = {});
  // Sends raw bytes on the connection and reads one answer, as for `method`.
  HttpResponse raw(std::string_view bytes, std::string_view method = "GET");

  bool connected() const { return fd_ >= 0; }
  // True when the server has closed the connection (reads end of stream).
  bool peer_closed(std::chrono::milliseconds wait = std::chrono::milliseconds(2000));
  void close();

 private:
  bool ensure_connected(std::string& error);
  HttpResponse read_response(bool head);
  std::uint16_t port_;
  std::chrono::milliseconds timeout_;
  int fd_ = -1;
  std::string buffer_;
};

// One request on a fresh connection.
HttpResponse http_request(std::uint16_t port, std::string_view method, std::string_view target,
                          const HeaderList& headers = {}, std::string_view body = {});

// A plain connection to the server on 127.0.0.1 for a test that reads the answer at its own pace
// (-1 on failure). With `receive_buffer` above 0 the connection's receive buffer is made that
// small first, so that a server writing a large answer soon waits for the reader.
int connect_raw(std::uint16_t port, int receive_buffer = 0);

// Decompresses a gzip stream; none when it is not one.
std::optional<std::string> gunzip(std::string_view data);

class WsClient {
 public:
  // Opens a WebSocket on the path. `response` holds the handshake answer (101 on success);
  // the client is connected only on success. A `receive_buffer` above 0 fixes the socket's
  // receive buffer at about that size (a client that does not read then holds little).
  WsClient(std::uint16_t port, std::string_view target, const HeaderList& headers = {}, int receive_buffer = 0);
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  const HttpResponse& response() const { return response_; }
  bool connected() const { return fd_ >= 0; }

  // The next text message (continuation frames joined); none on close, error or time-out.
  // Pings and pongs are skipped. A close frame or the end of the stream closes the client.
  std::optional<std::string> read_text(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Sends a masked frame with the opcode (1 text, 8 close, 9 ping).
  bool send_frame(int opcode, std::string_view payload);
  // Reads and drops frames until the server ends the connection (a close frame, which this
  // client answers by closing, or the end of the stream); false on time-out.
  bool wait_closed(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  void close();

 private:
  bool fill(std::size_t need, std::chrono::steady_clock::time_point deadline);
  int fd_ = -1;
  std::string buffer_;
  HttpResponse response_;
};

}  // namespace zub::test
