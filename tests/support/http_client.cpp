/*
 * Talks HTTP/1.1 and WebSocket to a server on the loopback address. Both clients build on the same
 * helpers: connect_to() opens the socket, send_all() writes the whole request or frame, and
 * read_more() appends whatever has arrived to the client's buffer until a deadline. The parsers
 * take complete heads, chunks, bodies or frames from the front of that buffer, and what lies
 * behind them stays for the next read. An fd_ of -1 means not connected: HttpClient then
 * reconnects on its next request, while a WsClient is finished. The gzip helper stands apart and
 * works on bytes in memory.
 */
#include "support/http_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <random>

#include <zlib.h>

namespace zub::test {
namespace http_client_impl {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The casts matter because tolower() is undefined for negative values, which a plain char
    // above 127 may be.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Returns a descriptor that the caller must close, or -1. `timeout` limits how long a blocked send
// waits; reads are limited by the deadline given to read_more().
int connect_to(std::uint16_t port, std::chrono::milliseconds timeout, int receive_buffer = 0) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Must come before connect(), since TCP agrees on the window scaling during the handshake.
  if (receive_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{};
  // Split into whole seconds and the rest in microseconds: 1500 ms becomes 1 s and 500000 us.
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  // Without this, a small request or frame could be held back until earlier data is acknowledged.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // send() may take only part of the data, hence the loop. MSG_NOSIGNAL turns a connection
    // closed by the server into an error return; otherwise SIGPIPE would end the test process.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads more bytes into `buffer`: 1 on data, 0 at end of stream, -1 on error or time-out.
int read_more(int fd, std::string& buffer, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // Worked out anew on each round, so that interrupted calls do not extend the wait.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Also keeps a negative number from poll(), which would take it as waiting without limit.
    if (left.count() <= 0) return -1;
    pollfd p{fd, POLLIN, 0};
    int rc = ::poll(&p, 1, static_cast<int>(left.count()));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return -1;
    char chunk[65536];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) return 0;
    // One successful recv() per call, however little it brought; callers loop until they have what
    // they need.
    buffer.append(chunk, static_cast<std::size_t>(n));
    return 1;
  }
}

// Parses "HTTP/1.1 200 OK\r\nName: value\r\n..." (without the blank line).
bool parse_head(std::string_view head, HttpResponse& out) {
  auto eol = head.find("\r\n");
  std::string_view status_line = head.substr(0, eol);
  auto sp = status_line.find(' ');
  if (sp == std::string_view::npos || !status_line.starts_with("HTTP/")) return false;
  // In "HTTP/1.1 200 OK" the space is at 8, so the three characters from 9 give 200. Text that is
  // not a number gives 0.
  out.status = std::atoi(std::string(status_line.substr(sp + 1, 3)).c_str());
  // An interim answer may have filled `out` before; its headers must not mix with those of the
  // final one.
  out.headers.clear();
  std::size_t pos = eol == std::string_view::npos ? head.size() : eol + 2;
  while (pos < head.size()) {
    auto end = head.find("\r\n", pos);
    // The caller cuts the head before the blank line, so the last header has no line end of its
    // own.
    if (end == std::string_view::npos) end = head.size();
    std::string_view line = head.substr(pos, end - pos);
    auto colon = line.find(':');
    // A line without a colon is skipped, not treated as an error.
    if (colon != std::string_view::npos) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      out.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    pos = end + 2;
  }
  return true;
}

}  // namespace http_client_impl

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (http_client_impl::iequals(k, name)) return v;
  }
  return std::nullopt;
}

// The caller owns the descriptor and must close it.
int connect_raw(std::uint16_t port, int receive_buffer) {
  return http_client_impl::connect_to(port, std::chrono::seconds(10), receive_buffer);
}

HttpClient::HttpClient(std::uint16_t port, std::chrono::milliseconds timeout) : port_(port), timeout_(timeout) {}

HttpClient::~HttpClient() { close(); }

void HttpClient::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  // Bytes left from the old connection would otherwise be taken for the start of the next one's
  // answer.
  buffer_.clear();
}

bool HttpClient::ensure_connected(std::string& error) {
  // A connection that the server has ended in the meantime still counts as open here. Nothing is
  // resent: a request that finds no answer on it fails and closes it, and the following one
  // connects anew.
  if (fd_ >= 0) return true;
  fd_ = http_client_impl::connect_to(port_, timeout_);
  if (fd_ < 0) error = std::string("connect failed: ") + std::strerror(errno);
  return fd_ >= 0;
}

HttpResponse HttpClient::request(std::string_view method, std::string_view target, const HeaderList& headers,
                                 std::string_view body) {
  std::string req;
  req.reserve(256 + body.size());
  req.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
  bool has_host = false, has_length = false;
  for (const auto& [k, v] : headers) {
    has_host = has_host || http_client_impl::iequals(k, "Host");
    // A caller that sets Transfer-Encoding must pass a body that is already chunked, since it is
    // sent as it stands.
    has_length = has_length || http_client_impl::iequals(k, "Content-Length") ||
                 http_client_impl::iequals(k, "Transfer-Encoding");
    req.append(k).append(": ").append(v).append("\r\n");
  }
  if (!has_host) req.append("Host: 127.0.0.1:").append(std::to_string(port_)).append("\r\n");
  // An empty POST, PUT or PATCH still states "Content-Length: 0", so the server knows that no body
  // follows; a GET without a body gets no such header.
  if (!has_length && (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH")) {
    req.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  }
  req.append("\r\n");
  req.append(body);
  return raw(req, method);
}

// The bytes are not checked, and `method` matters only for HEAD, whose answer has no body. Empty
// `bytes` send nothing and just read the next answer, which helps after several requests sent at
// once.
HttpResponse HttpClient::raw(std::string_view bytes, std::string_view method) {
  HttpResponse out;
  if (!ensure_connected(out.error)) return out;
  if (!http_client_impl::send_all(fd_, bytes)) {
    // The server may have answered and closed before taking everything: read what it sent.
    HttpResponse r = read_response(method == "HEAD");
    // Status 0 means that no head could be read either, so the failed send is the error to report.
    if (r.status == 0) r.error = "send failed: " + std::string(std::strerror(errno));
    return r;
  }
  return read_response(method == "HEAD");
}

HttpResponse HttpClient::read_response(bool head) {
  using http_client_impl::read_more;
  HttpResponse out;
  // One deadline covers the entire answer, interim answers and body included, so a server that
  // trickles bytes cannot stretch it.
  auto deadline = std::chrono::steady_clock::now() + timeout_;
  for (;;) {
    std::size_t end;
    // The buffer is searched before the socket is read, because the previous read may already have
    // brought this answer.
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      int rc = read_more(fd_, buffer_, deadline);
      if (rc <= 0) {
        out.error = rc == 0 ? "connection closed before an answer" : "read failed or timed out";
        close();
        return out;
      }
    }
    if (!http_client_impl::parse_head(std::string_view(buffer_).substr(0, end), out)) {
      out.error = "malformed answer";
      close();
      return out;
    }
    buffer_.erase(0, end + 4);
    // 101 is left out because it is final: after it the connection no longer carries HTTP.
    if (out.status >= 100 && out.status < 200 && out.status != 101) continue;  // interim answer
    break;
  }
  // These answers end with their head even if they state a Content-Length; waiting for that body
  // would run into the time-out.
  bool no_body = head || out.status == 204 || out.status == 304 || out.status == 101;
  // Chunked encoding is tested first and wins over a Content-Length. With neither, the body lasts
  // until the connection ends.
  auto te = out.header("Transfer-Encoding");
  auto cl = out.header("Content-Length");
  bool closes = out.header("Connection") && http_client_impl::iequals(*out.header("Connection"), "close");
  if (no_body) {
  } else if (te && te->find("chunked") != std::string::npos) {
    for (;;) {
      std::size_t eol;
      while ((eol = buffer_.find("\r\n")) == std::string::npos) {
        if (read_more(fd_, buffer_, deadline) <= 0) {
          out.error = "chunked body cut short";
          close();
          return out;
        }
      }
      std::size_t size = std::stoul(buffer_.substr(0, eol), nullptr, 16);
      // A chunk is its size line, the data and a closing line end. For "5\r\nhello\r\n", eol is 1
      // and size 5, so 1+2+5+2 = 10 bytes are needed and the data starts at 3. The last chunk,
      // "0\r\n\r\n", fits the same sum with 5 bytes.
      while (buffer_.size() < eol + 2 + size + 2) {
        if (read_more(fd_, buffer_, deadline) <= 0) {
          out.error = "chunked body cut short";
          close();
          return out;
        }
      }
      out.body.append(buffer_, eol + 2, size);
      buffer_.erase(0, eol + 2 + size + 2);
      if (size == 0) break;
    }
  } else if (cl) {
    std::size_t length = std::stoul(*cl);
    while (buffer_.size() < length) {
      // A body cut short keeps the status and headers parsed so far; `error` is what tells it from
      // a complete answer.
      if (read_more(fd_, buffer_, deadline) <= 0) {
        out.error = "body cut short";
        close();
        return out;
      }
    }
    out.body = buffer_.substr(0, length);
    // Only this body is removed; bytes of a following answer stay for the next call.
    buffer_.erase(0, length);
  } else {
    int rc;
    while ((rc = read_more(fd_, buffer_, deadline)) > 0) {
    }
    out.body = std::move(buffer_);
    buffer_.clear();
    // The end of the stream marked the end of the body, so this connection cannot carry another
    // request.
    closes = true;
  }
  if (closes) close();
  return out;
}

// Anything that arrives while waiting is read into a scratch string and lost, so call this only
// when no further answer is wanted.
bool HttpClient::peer_closed(std::chrono::milliseconds wait) {
  // Having no connection counts as closed.
  if (fd_ < 0) return true;
  auto deadline = std::chrono::steady_clock::now() + wait;
  std::string scratch;
  for (;;) {
    int rc = http_client_impl::read_more(fd_, scratch, deadline);
    if (rc == 0) {
      close();
      return true;
    }
    if (rc < 0) return std::chrono::steady_clock::now() < deadline;  // an error before the deadline: reset
  }
}

HttpResponse http_request(std::uint16_t port, std::string_view method, std::string_view target,
                          const HeaderList& headers, std::string_view body) {
  HttpClient client(port);
  return client.request(method, target, headers, body);
}

std::optional<std::string> gunzip(std::string_view data) {
  z_stream zs{};
  // 15 is zlib's largest window and the added 16 accepts the gzip wrapper only, so plain zlib data
  // is refused.
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return std::nullopt;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char chunk[65536];
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(chunk);
    zs.avail_out = sizeof chunk;
    rc = inflate(&zs, Z_NO_FLUSH);
    // Input that stops too early ends here as well: once inflate() can make no progress it returns
    // Z_BUF_ERROR, and the result is none instead of half the text.
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&zs);
      return std::nullopt;
    }
    // avail_out is the room left over: with 65000 left of 65536, 536 bytes were written.
    out.append(chunk, sizeof chunk - zs.avail_out);
  } while (rc != Z_STREAM_END);
  inflateEnd(&zs);
  return out;
}

// ---------------------------------------------------------------------------------------------
// WebSocket

WsClient::WsClient(std::uint16_t port, std::string_view target, const HeaderList& headers, int receive_buffer) {
  fd_ = http_client_impl::connect_to(port, std::chrono::seconds(10), receive_buffer);
  if (fd_ < 0) {
    response_.error = "connect failed";
    return;
  }
  std::string req;
  req.append("GET ").append(target).append(" HTTP/1.1\r\n");
  bool has_host = false;
  for (const auto& [k, v] : headers) {
    has_host = has_host || http_client_impl::iequals(k, "Host");
    req.append(k).append(": ").append(v).append("\r\n");
  }
  if (!has_host) req.append("Host: 127.0.0.1:").append(std::to_string(port)).append("\r\n");
  // Success is judged by status 101 alone, so the key can be a constant.
  req.append(
      "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
      "Sec-WebSocket-Version: 13\r\n\r\n");
  if (!http_client_impl::send_all(fd_, req)) {
    response_.error = "send failed";
    close();
    return;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::size_t end;
  while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
    if (http_client_impl::read_more(fd_, buffer_, deadline) <= 0) {
      response_.error = "no handshake answer";
      close();
      return;
    }
  }
  // A malformed head leaves the status at 0 and so takes the same path as a refusal below.
  http_client_impl::parse_head(std::string_view(buffer_).substr(0, end), response_);
  // The server may send frames right behind its 101; they stay in the buffer for read_text().
  buffer_.erase(0, end + 4);
  if (response_.status != 101) {
    if (auto cl = response_.header("Content-Length")) {
      std::size_t length = std::stoul(*cl);
      // Reads a refusal's body as far as it comes. Falling short is no error, hence the min()
      // below.
      while (buffer_.size() < length && http_client_impl::read_more(fd_, buffer_, deadline) > 0) {
      }
      response_.body = buffer_.substr(0, std::min(length, buffer_.size()));
    }
    close();
  }
}

WsClient::~WsClient() { close(); }

// buffer_ is kept, but the reading and sending methods check fd_ first, and nothing connects this
// client again.
void WsClient::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Makes sure that at least `need` bytes are buffered, without touching the socket if they already
// are. After a mere time-out the client stays open and keeps the bytes received so far.
bool WsClient::fill(std::size_t need, std::chrono::steady_clock::time_point deadline) {
  while (buffer_.size() < need) {
    int rc = http_client_impl::read_more(fd_, buffer_, deadline);
    if (rc > 0) continue;
    // End of stream, or an error before the deadline (a reset): the connection is over.
    if (rc == 0 || std::chrono::steady_clock::now() < deadline) close();
    return false;
  }
  return true;
}

// Nothing of a frame is removed from the buffer until all of it is there. A time-out inside a
// frame therefore loses none of its bytes, and the next call parses it again from its first byte.
std::optional<std::string> WsClient::read_text(std::chrono::milliseconds timeout) {
  if (fd_ < 0) return std::nullopt;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string message;
  bool in_message = false;
  for (;;) {
    if (!fill(2, deadline)) return std::nullopt;
    // The first byte holds the final-fragment bit and the opcode, the second the mask bit and a
    // 7-bit length. For example, 0x81 0x05 is a complete, unmasked text message of 5 bytes.
    auto b0 = static_cast<unsigned char>(buffer_[0]);
    auto b1 = static_cast<unsigned char>(buffer_[1]);
    bool fin = (b0 & 0x80) != 0;
    int opcode = b0 & 0x0F;
    bool masked = (b1 & 0x80) != 0;
    std::uint64_t length = b1 & 0x7F;
    std::size_t header = 2;
    // Lengths up to 125 stand in the second byte itself. 126 means that the next two bytes hold
    // the length, high byte first (0x01 0x2C is 300), and 127 that the next eight do.
    if (length == 126) {
      if (!fill(4, deadline)) return std::nullopt;
      length = (static_cast<unsigned char>(buffer_[2]) << 8) | static_cast<unsigned char>(buffer_[3]);
      header = 4;
    } else if (length == 127) {
      if (!fill(10, deadline)) return std::nullopt;
      length = 0;
      for (int i = 0; i < 8; ++i) length = (length << 8) | static_cast<unsigned char>(buffer_[2 + i]);
      header = 10;
    }
    // The four mask bytes, if present, lie between the length and the payload.
    std::size_t mask_at = header;
    if (masked) header += 4;
    if (!fill(header + length, deadline)) return std::nullopt;
    std::string payload = buffer_.substr(header, length);
    if (masked) {
      for (std::size_t i = 0; i < payload.size(); ++i) payload[i] ^= buffer_[mask_at + (i % 4)];
    }
    buffer_.erase(0, header + length);
    if (opcode == 8) {
      close();
      return std::nullopt;
    }
    // Control frames may come between the fragments of a message, so what has been joined so far
    // is kept.
    if (opcode == 9 || opcode == 10) continue;
    // A continuation counts only after a text frame has begun a message; binary messages are
    // dropped with their continuations.
    if (opcode == 1 || (opcode == 0 && in_message)) {
      message += payload;
      in_message = true;
      if (fin) return message;
    }
  }
}

bool WsClient::send_frame(int opcode, std::string_view payload) {
  if (fd_ < 0) return false;
  std::string frame;
  // The final-fragment bit is set on every frame, so each call sends a complete message.
  frame += static_cast<char>(0x80 | (opcode & 0x0F));
  // 0x80 is the mask bit here. A payload of 300 bytes gives 0xFE (0x80 with 126), then 0x01 0x2C.
  if (payload.size() < 126) {
    frame += static_cast<char>(0x80 | payload.size());
  } else if (payload.size() < 65536) {
    frame += static_cast<char>(0x80 | 126);
    frame += static_cast<char>((payload.size() >> 8) & 0xFF);
    frame += static_cast<char>(payload.size() & 0xFF);
  } else {
    frame += static_cast<char>(0x80 | 127);
    for (int i = 7; i >= 0; --i) frame += static_cast<char>((payload.size() >> (8 * i)) & 0xFF);
  }
  // The protocol requires clients to mask each frame, with a mask that is newly chosen every time.
  std::random_device rd;
  char mask[4];
  for (char& m : mask) m = static_cast<char>(rd() & 0xFF);
  frame.append(mask, 4);
  for (std::size_t i = 0; i < payload.size(); ++i) frame += static_cast<char>(payload[i] ^ mask[i % 4]);
  return http_client_impl::send_all(fd_, frame);
}

bool WsClient::wait_closed(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // read_text() also returns for each complete message, so only fd_ tells whether the connection
  // is over. A client that is already closed gives true at once.
  while (fd_ >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    read_text(left);  // frames are dropped; a close frame or the end of the stream closes
  }
  return true;
}

}  // namespace zub::test
