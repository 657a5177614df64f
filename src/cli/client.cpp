/*
 * Sends one HTTP/1.1 request per call over a fresh plain TCP connection and hands the answer's
 * body to a reader piece by piece. ApiClient::exchange does the work: it builds and checks the
 * URL, connects, writes the request, reads the head and then calls the reader with the status and
 * a source of pieces. ApiClient::send gathers those pieces into a string, while get_tree feeds
 * them to a JSON reader. AnswerStream undoes the body's framing over a single buffer, so a piece
 * must be used before the next is asked for. Sockets are non-blocking, and waits on them go
 * through wait_for, which holds them to a deadline.
 */
#include "cli/client.hpp"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <boost/url/url_view.hpp>

#include "common/os_error.hpp"
#include "common/text.hpp"
#include "common/unique_fd.hpp"
#include "http/message.hpp"
#include "models/requests.hpp"

namespace zub::cli {
namespace client_impl {

using Clock = std::chrono::steady_clock;

// Drops '\r' at the end only, where a line break may have left it.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The deadline `limit` from now; none (the end of time) without a limit.
Clock::time_point deadline_after(const std::optional<std::chrono::milliseconds>& limit) {
  return limit ? Clock::now() + *limit : Clock::time_point::max();
}

// Waits for `events` until the deadline; false on time-out. Errors other than EINTR count as
// ready so that the following call reports them.
bool wait_for(int fd, short events, Clock::time_point deadline) {
  while (true) {
    // Measured afresh on each round, so interrupted waits do not extend the deadline. The cast
    // cuts off fractions, so less than a whole millisecond left counts as time-out.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    // The cap keeps the count within poll's int even when the deadline is the end of time; when a
    // capped wait runs out, the loop simply goes round again.
    int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1'000'000)));
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return true;
  }
}

// Tries the resolved addresses in order and returns the first socket that connects; one deadline
// is shared by all the attempts.
Expected<UniqueFd, std::string> connect_to(const std::string& host, std::uint16_t port, Clock::time_point deadline) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (rc != 0) {
    // For EAI_SYSTEM the real reason is in errno; other codes have their own texts.
    std::string why = rc == EAI_SYSTEM ? os_error_text(errno) : std::string(::gai_strerror(rc));
    return unexpected("failed to resolve host `" + host + "`: " + why);
  }
  std::string last = "no address found";
  UniqueFd result;
  for (addrinfo* a = list; a; a = a->ai_next) {
    // Non-blocking from the start, so that connect, send and recv return at once and the waiting
    // is left to poll with its deadline.
    UniqueFd s(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol));
    if (s.get() < 0) {
      last = os_error_text(errno);
      continue;
    }
    int r = ::connect(s.get(), a->ai_addr, a->ai_addrlen);
    // EINPROGRESS is the normal result of a non-blocking connect still under way; any other error
    // moves on to the next address.
    if (r != 0 && errno != EINPROGRESS) {
      last = os_error_text(errno);
      continue;
    }
    if (r != 0) {
      // The shared deadline has passed, so trying further addresses would be pointless.
      if (!wait_for(s.get(), POLLOUT, deadline)) {
        last = "connection timed out";
        break;
      }
      // Being writable says the attempt has ended, not that it succeeded; SO_ERROR holds the
      // outcome.
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) {
        last = os_error_text(err);
        continue;
      }
    }
    result = std::move(s);
    break;
  }
  ::freeaddrinfo(list);
  // Names the failure of the last address tried, or that there was none.
  if (result.get() < 0) return unexpected("tcp connect error: " + last);
  return result;
}

// send may take part of the data, so the view is shortened by what went out until nothing is left.
Expected<void, std::string> write_all(int fd, std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    // MSG_NOSIGNAL makes a connection closed by the peer come back as an error instead of a
    // SIGPIPE that would end the process.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Waits only once the socket's buffer is full.
      if (!wait_for(fd, POLLOUT, deadline)) return unexpected(std::string("operation timed out"));
      continue;
    }
    return unexpected(os_error_text(errno));
  }
  return {};
}

// What is needed to tell where the body ends and whether it can be read; a missing length stays
// distinct from a length of 0.
struct Head {
  int status = 0;
  bool chunked = false;
  std::optional<std::size_t> content_length;
  std::string content_encoding;
};

// Takes the head without its closing blank line. Header names match in any case, unknown headers
// are ignored, and a repeated Content-Length overwrites the earlier one.
Expected<Head, std::string> parse_head(std::string_view head) {
  Head h;
  std::size_t eol = head.find("\r\n");
  std::string_view status_line = head.substr(0, eol);
  // "HTTP/1.1 200" is the shortest line accepted: 12 characters, the space at index 8 and the code
  // at 9 to 11.
  if (status_line.substr(0, 5) != "HTTP/" || status_line.size() < 12 || status_line[8] != ' ') {
    return unexpected(std::string("invalid HTTP status line"));
  }
  auto code = parse_decimal_i64(status_line.substr(9, 3));
  if (!code || *code < 100 || *code > 999) return unexpected(std::string("invalid HTTP status code"));
  h.status = static_cast<int>(*code);
  // A head that is just a status line has no line break, and then the header loop does not run.
  std::size_t pos = eol == std::string_view::npos ? head.size() : eol + 2;
  while (pos < head.size()) {
    std::size_t end = head.find("\r\n", pos);
    if (end == std::string_view::npos) end = head.size();
    std::string_view line = head.substr(pos, end - pos);
    pos = end + 2;
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = trim(line.substr(0, colon));
    std::string_view value = trim(line.substr(colon + 1));
    if (http::iequals(name, "content-length")) {
      auto n = parse_decimal_i64(value);
      // parse_decimal_i64 accepts a sign but a Content-Length has none, so "+5" is refused
      // although it parses.
      if (!n || *n < 0 || value.front() == '+' || value.front() == '-') {
        return unexpected(std::string("invalid Content-Length header"));
      }
      h.content_length = static_cast<std::size_t>(*n);
    } else if (http::iequals(name, "transfer-encoding")) {
      // Searches the whole value, so a list such as "gzip, chunked" counts as well.
      if (text::ascii_lower(value).find("chunked") != std::string::npos) h.chunked = true;
    } else if (http::iequals(name, "content-encoding")) {
      h.content_encoding = std::string(value);
    }
  }
  return h;
}

// The answer read from the socket as it comes: its head, then its body in pieces (the chunked
// coding undone), each piece handed out as soon as it is read and kept only until the next.
class AnswerStream {
 public:
  // Borrows the descriptor, which must stay open while the stream is used. read_head has to
  // succeed before next is called: until then the mode is `done` and the body looks empty.
  AnswerStream(int fd, Clock::time_point deadline) : fd_(fd), deadline_(deadline) {}

  // Reads up to the end of the final head (interim 1xx answers are skipped).
  Expected<Head, std::string> read_head() {
    while (true) {
      // Drops the interim head of the round before; otherwise the search would find the same blank
      // line again.
      buf_.erase(0, pos_);
      pos_ = 0;
      std::size_t end;
      while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
        ZUB_ASSIGN_OR_RETURN(const bool more, receive());
        if (!more) return unexpected(std::string("connection closed before message completed"));
      }
      ZUB_ASSIGN_OR_RETURN(auto h, parse_head(std::string_view(buf_).substr(0, end)));
      // Bytes that arrived behind the head stay in the buffer as the start of the body, or of the
      // next head after an interim answer.
      pos_ = end + 4;
      if (h.status >= 100 && h.status < 200) continue;
      // No decompression is done here, so a coded body is refused rather than passed on as if it
      // were text.
      if (!h.content_encoding.empty() && !http::iequals(h.content_encoding, "identity")) {
        return unexpected("unsupported content encoding `" + h.content_encoding + "`");
      }
      // These statuses have no body whatever their headers say; waiting for one would run into the
      // deadline or the close.
      if (h.status == 204 || h.status == 304) {
        mode_ = Mode::length;
        left_ = 0;
      } else if (h.chunked) {
        // Tested before the length, so chunked framing wins when an answer has both headers.
        mode_ = Mode::chunk_size;
      } else if (h.content_length) {
        mode_ = Mode::length;
        left_ = *h.content_length;
      } else {
        // With neither header the body runs until the server closes, which the request asked for
        // with "Connection: close".
        mode_ = Mode::to_close;
      }
      return h;
    }
  }

  // The next piece of the body; an empty one at its end.
  Expected<std::string_view, std::string> next() {
    while (true) {
      switch (mode_) {
        case Mode::done:
          return std::string_view();
        case Mode::to_close: {
          if (pos_ < buf_.size()) return give(buf_.size() - pos_);
          ZUB_ASSIGN_OR_RETURN(const bool more, receive());
          // The close is the regular end in this mode; in the others receive_or_fail treats it as
          // a cut-off answer.
          if (!more) mode_ = Mode::done;
          break;
        }
        case Mode::length:
        case Mode::chunk_data: {
          if (left_ == 0) {
            mode_ = mode_ == Mode::length ? Mode::done : Mode::chunk_end;
            break;
          }
          if (pos_ < buf_.size()) {
            // Never hands out bytes beyond the body or chunk: with 10 left and 4 buffered it gives
            // 4 and leaves 6 for later calls.
            const std::size_t n = std::min(left_, buf_.size() - pos_);
            left_ -= n;
            return give(n);
          }
          ZUB_TRY(receive_or_fail());
          break;
        }
        case Mode::chunk_end: {
          // The line break after a chunk may be split between two reads, so both bytes must be
          // there before they are compared.
          if (buf_.size() - pos_ < 2) {
            ZUB_TRY(receive_or_fail());
            break;
          }
          if (buf_.compare(pos_, 2, "\r\n") != 0) return unexpected(std::string("invalid chunked encoding"));
          pos_ += 2;
          mode_ = Mode::chunk_size;
          break;
        }
        case Mode::chunk_size:
        case Mode::trailers: {
          const std::size_t eol = buf_.find("\r\n", pos_);
          if (eol == std::string::npos) {
            // Without this limit a peer that never ends its line could make the buffer grow
            // without bound.
            if (buf_.size() - pos_ > kMaxLine) return unexpected(std::string("invalid chunked encoding"));
            ZUB_TRY(receive_or_fail());
            break;
          }
          std::string_view line(buf_.data() + pos_, eol - pos_);
          // Moving the cursor does not touch the buffer, so `line` stays valid until the next
          // receive.
          pos_ = eol + 2;
          if (mode_ == Mode::trailers) {
            // An empty line ends the trailers; their contents are dropped.
            if (line.empty()) mode_ = Mode::done;
            break;
          }
          ZUB_ASSIGN_OR_RETURN(left_, chunk_size(line));
          // A chunk of size 0 is the last one and is followed by trailers instead of data.
          mode_ = left_ == 0 ? Mode::trailers : Mode::chunk_data;
          break;
        }
      }
    }
  }

 private:
  // A chunked body cycles through chunk_size, chunk_data and chunk_end until a size of 0 leads to
  // trailers and then done; the other two modes go straight to done.
  enum class Mode { length, to_close, chunk_size, chunk_data, chunk_end, trailers, done };
  static constexpr std::size_t kMaxLine = 4096;
  static constexpr std::size_t kReadBytes = 65536;

  static Expected<std::size_t, std::string> chunk_size(std::string_view line) {
    // Anything after ';' is an extension and is ignored, so "1a;x=y" is read as "1a".
    line = trim(line.substr(0, line.find(';')));
    // Fifteen hex digits are at most 60 bits, so the sum below cannot overflow a 64-bit size.
    if (line.empty() || line.size() > 15) return unexpected(std::string("invalid chunked encoding"));
    std::size_t size = 0;
    for (char c : line) {
      const char l = text::ascii_lower(c);
      const int d = (c >= '0' && c <= '9') ? c - '0' : (l >= 'a' && l <= 'f') ? l - 'a' + 10 : -1;
      if (d < 0) return unexpected(std::string("invalid chunked encoding"));
      // For "1a": first 1, then 1 * 16 + 10 = 26.
      size = size * 16 + static_cast<std::size_t>(d);
    }
    return size;
  }

  // The view points into the buffer and is valid until the next receive, which erases and resizes
  // it.
  std::string_view give(std::size_t n) {
    std::string_view out(buf_.data() + pos_, n);
    pos_ += n;
    return out;
  }

  // More bytes at the end of the buffer (what was handed out dropped first); false at the end of
  // the stream.
  Expected<bool, std::string> receive() {
    if (pos_ > 0) {
      buf_.erase(0, pos_);
      pos_ = 0;
    }
    while (true) {
      if (!wait_for(fd_, POLLIN, deadline_)) return unexpected(std::string("operation timed out"));
      const std::size_t had = buf_.size();
      // Grows the buffer for the read and then cuts it to what arrived; an error counts as 0
      // bytes, which restores the old length.
      buf_.resize(had + kReadBytes);
      const ssize_t n = ::recv(fd_, buf_.data() + had, kReadBytes, 0);
      buf_.resize(had + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
      if (n > 0) return true;
      if (n == 0) return false;
      // The socket can turn out not to be readable after all, so these go back to waiting under
      // the same deadline.
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return unexpected(os_error_text(errno));
    }
  }
  // For places where the framing says more bytes are due, so that an early close is an error and
  // not a short body.
  Expected<void, std::string> receive_or_fail() {
    ZUB_ASSIGN_OR_RETURN(const bool more, receive());
    if (!more) return unexpected(std::string("connection closed before message completed"));
    return {};
  }

  int fd_;
  Clock::time_point deadline_;
  std::string buf_;
  std::size_t pos_ = 0;  // bytes of `buf_` already handed out
  Mode mode_ = Mode::done;
  std::size_t left_ = 0;  // of the body (length) or of the chunk (chunk_data)
};

}  // namespace client_impl

// Encodes the separators too: "a/b c" becomes "a%2Fb%20c". Use it on a single path segment or
// query value, not on a whole path.
std::string percent_encode(std::string_view text) { return boost::urls::encode(text, boost::urls::unreserved_chars); }

ApiClient::ApiClient(std::string base_url) : base_url_(std::move(base_url)) {
  while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
}

// An HTTP error status is not a failure here: the answer comes back with its status and body, and
// the error side is left to URL, connection and read problems.
Expected<HttpAnswer, std::string> ApiClient::send(std::string_view method, std::string_view path,
                                                  const std::optional<std::string>& body, std::string_view narrowing) {
  HttpAnswer out;
  ZUB_TRY(exchange(
      method, path, body,
      [&out](int status, const TextSource& source) -> Expected<void, std::string> {
        out.status = status;
        while (true) {
          ZUB_ASSIGN_OR_RETURN(const std::string_view piece, source());
          // An empty piece marks the end of the body.
          if (piece.empty()) return {};
          out.body.append(piece);
        }
      },
      narrowing));
  return out;
}

Expected<nlohmann::json, std::string> ApiClient::get_tree(std::string_view path) {
  nlohmann::json tree;
  ZUB_TRY(exchange("GET", path, std::nullopt, [&tree](int, const TextSource& source) -> Expected<void, std::string> {
    auto read = read_json_stream(source);
    // When the connection was the cause, exchange replaces this text with its own read error, so
    // it reaches the caller for undecodable bodies only.
    if (!read) return unexpected("error decoding response body: " + read.error());
    tree = std::move(*read);
    return {};
  }));
  return tree;
}

Expected<void, std::string> ApiClient::exchange(std::string_view method, std::string_view path,
                                                const std::optional<std::string>& body, const AnswerReader& read,
                                                std::string_view narrowing) {
  // The URL the errors name; the one requested has the narrowing parameters too.
  const std::string url = base_url_ + "/xyz" + std::string(path);
  std::string requested = url;
  // "/a?b=1" narrowed by "c=2" gives "/a?b=1&c=2"; a path without a query gets '?' instead.
  if (!narrowing.empty()) requested += (path.find('?') == std::string_view::npos ? "?" : "&") + std::string(narrowing);
  auto builder_error = [&](const std::string& why) {
    return unexpected("builder error for url (" + url + "): " + why);
  };
  auto send_error = [&](const std::string& why) {
    return unexpected("error sending request for url (" + url + "): " + why);
  };
  auto read_error = [&](const std::string& why) {
    return unexpected("error reading response for url (" + url + "): " + why);
  };

  auto parsed = boost::urls::parse_absolute_uri(requested);
  if (!parsed) return builder_error("invalid URL: " + parsed.error().message());
  boost::urls::url_view u = *parsed;
  std::string scheme = text::ascii_lower(u.scheme());
  if (scheme != "http") return builder_error("URL scheme is not supported: " + scheme + " (only http:// is)");
  // Gives an IPv6 address without its brackets, as getaddrinfo needs it; the Host header below
  // uses the form that keeps them.
  std::string host = u.host_address();
  if (host.empty()) return builder_error("URL has no host");
  std::uint16_t port = 80;
  if (u.has_port() && !u.port().empty()) {
    auto p = parse_decimal_i64(u.port());
    if (!p || *p < 1 || *p > 65535) return builder_error("invalid port number");
    port = static_cast<std::uint16_t>(*p);
  }
  // The target is made from path and query, so a fragment is not sent.
  std::string target(u.encoded_path());
  if (target.empty()) target = "/";
  if (u.has_query()) target += "?" + std::string(u.encoded_query());

  std::string request = std::string(method) + " " + target +
                        " HTTP/1.1\r\nHost: " + std::string(u.encoded_host_and_port()) + "\r\nConnection: close\r\n";
  // An empty body still sends its headers with a length of 0; no body sends neither header.
  if (body) {
    request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body->size()) + "\r\n\r\n";
    request += *body;
  } else {
    request += "\r\n";
  }

  auto connect_deadline = client_impl::deadline_after(connect_timeout_);
  auto sock = client_impl::connect_to(host, port, connect_deadline);
  if (!sock) return send_error(sock.error());
  // This clock starts once connected and covers writing the request and reading the whole answer,
  // including the time the reader takes between pieces.
  auto deadline = client_impl::deadline_after(answer_timeout_);
  if (auto w = client_impl::write_all(sock->get(), request, deadline); !w) return send_error(w.error());
  client_impl::AnswerStream answer(sock->get(), deadline);
  auto head = answer.read_head();
  if (!head) return read_error(head.error());
  std::optional<std::string> failed;  // why the body could not be read
  // Notes a failed read on its way to the reader, so that it is still known if the reader rewords
  // or ignores it.
  const TextSource source = [&]() -> Expected<std::string_view, std::string> {
    auto piece = answer.next();
    if (!piece) failed = piece.error();
    return piece;
  };
  auto done = read(head->status, source);
  // A failed read outranks whatever the reader returned; errors of the reader's own pass through
  // without the URL added.
  if (failed) return read_error(*failed);
  return done;
}

}  // namespace zub::cli
