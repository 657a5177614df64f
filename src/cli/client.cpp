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
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1'000'000)));
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return true;
  }
}

Expected<UniqueFd, std::string> connect_to(const std::string& host, std::uint16_t port, Clock::time_point deadline) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (rc != 0) {
    std::string why = rc == EAI_SYSTEM ? os_error_text(errno) : std::string(::gai_strerror(rc));
    return unexpected("failed to resolve host `" + host + "`: " + why);
  }
  std::string last = "no address found";
  UniqueFd result;
  for (addrinfo* a = list; a; a = a->ai_next) {
    UniqueFd s(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol));
    if (s.get() < 0) {
      last = os_error_text(errno);
      continue;
    }
    int r = ::connect(s.get(), a->ai_addr, a->ai_addrlen);
    if (r != 0 && errno != EINPROGRESS) {
      last = os_error_text(errno);
      continue;
    }
    if (r != 0) {
      if (!wait_for(s.get(), POLLOUT, deadline)) {
        last = "connection timed out";
        break;
      }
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
  if (result.get() < 0) return unexpected("tcp connect error: " + last);
  return result;
}

Expected<void, std::string> write_all(int fd, std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_for(fd, POLLOUT, deadline)) return unexpected(std::string("operation timed out"));
      continue;
    }
    return unexpected(os_error_text(errno));
  }
  return {};
}

struct Head {
  int status = 0;
  bool chunked = false;
  std::optional<std::size_t> content_length;
  std::string content_encoding;
};

Expected<Head, std::string> parse_head(std::string_view head) {
  Head h;
  std::size_t eol = head.find("\r\n");
  std::string_view status_line = head.substr(0, eol);
  if (status_line.substr(0, 5) != "HTTP/" || status_line.size() < 12 || status_line[8] != ' ') {
    return unexpected(std::string("invalid HTTP status line"));
  }
  auto code = parse_decimal_i64(status_line.substr(9, 3));
  if (!code || *code < 100 || *code > 999) return unexpected(std::string("invalid HTTP status code"));
  h.status = static_cast<int>(*code);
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
      if (!n || *n < 0 || value.front() == '+' || value.front() == '-') {
        return unexpected(std::string("invalid Content-Length header"));
      }
      h.content_length = static_cast<std::size_t>(*n);
    } else if (http::iequals(name, "transfer-encoding")) {
      if (text::ascii_lower(value).find("chunked") != std::string::npos) h.chunked = true;
    } else if (http::iequals(name, "content-encoding")) {
      h.content_encoding = std::string(value);
    }
  }
  return h;
}

enum class ChunkState { incomplete, complete, invalid };

// Decodes a chunked body from `data`; `out` holds the body once complete.
ChunkState decode_chunked(std::string_view data, std::string& out) {
  out.clear();
  std::size_t pos = 0;
  while (true) {
    std::size_t eol = data.find("\r\n", pos);
    if (eol == std::string_view::npos) return ChunkState::incomplete;
    std::string_view size_text = data.substr(pos, eol - pos);
    size_text = size_text.substr(0, size_text.find(';'));
    size_text = trim(size_text);
    if (size_text.empty() || size_text.size() > 15) return ChunkState::invalid;
    std::size_t size = 0;
    for (char c : size_text) {
      int d = (c >= '0' && c <= '9')                                         ? c - '0'
              : (text::ascii_lower(c) >= 'a' && text::ascii_lower(c) <= 'f') ? text::ascii_lower(c) - 'a' + 10
                                                                             : -1;
      if (d < 0) return ChunkState::invalid;
      size = size * 16 + static_cast<std::size_t>(d);
    }
    pos = eol + 2;
    if (size == 0) {
      // Trailers end with an empty line.
      while (true) {
        std::size_t end = data.find("\r\n", pos);
        if (end == std::string_view::npos) return ChunkState::incomplete;
        if (end == pos) return ChunkState::complete;
        pos = end + 2;
      }
    }
    if (data.size() < pos + size + 2) return ChunkState::incomplete;
    out.append(data.substr(pos, size));
    if (data.substr(pos + size, 2) != "\r\n") return ChunkState::invalid;
    pos += size + 2;
  }
}

Expected<HttpAnswer, std::string> read_answer(int fd, Clock::time_point deadline) {
  std::string buf;
  std::optional<Head> head;
  std::size_t body_start = 0;
  char chunk[16384];
  while (true) {
    if (!head) {
      std::size_t end = buf.find("\r\n\r\n");
      if (end != std::string::npos) {
        ZUB_ASSIGN_OR_RETURN(auto h, parse_head(std::string_view(buf).substr(0, end)));
        if (h.status >= 100 && h.status < 200) {  // interim answer: the real one follows
          buf.erase(0, end + 4);
          continue;
        }
        if (!h.content_encoding.empty() && !http::iequals(h.content_encoding, "identity")) {
          return unexpected("unsupported content encoding `" + h.content_encoding + "`");
        }
        head = std::move(h);
        body_start = end + 4;
        if (head->status == 204 || head->status == 304) return HttpAnswer{head->status, ""};
      }
    }
    if (head) {
      std::string_view body = std::string_view(buf).substr(body_start);
      if (head->chunked) {
        std::string decoded;
        auto state = decode_chunked(body, decoded);
        if (state == ChunkState::invalid) return unexpected(std::string("invalid chunked encoding"));
        if (state == ChunkState::complete) return HttpAnswer{head->status, std::move(decoded)};
      } else if (head->content_length && body.size() >= *head->content_length) {
        return HttpAnswer{head->status, std::string(body.substr(0, *head->content_length))};
      }
    }
    if (!wait_for(fd, POLLIN, deadline)) return unexpected(std::string("operation timed out"));
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return unexpected(os_error_text(errno));
    }
    if (n == 0) {
      if (head && !head->chunked && !head->content_length) {
        return HttpAnswer{head->status, buf.substr(body_start)};
      }
      return unexpected(std::string("connection closed before message completed"));
    }
    buf.append(chunk, static_cast<std::size_t>(n));
  }
}

}  // namespace client_impl

std::string percent_encode(std::string_view text) { return boost::urls::encode(text, boost::urls::unreserved_chars); }

ApiClient::ApiClient(std::string base_url) : base_url_(std::move(base_url)) {
  while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
}

Expected<HttpAnswer, std::string> ApiClient::send(std::string_view method, std::string_view path,
                                                  const std::optional<std::string>& body) {
  const std::string url = base_url_ + "/xyz" + std::string(path);
  auto builder_error = [&](const std::string& why) {
    return unexpected("builder error for url (" + url + "): " + why);
  };
  auto send_error = [&](const std::string& why) {
    return unexpected("error sending request for url (" + url + "): " + why);
  };

  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) return builder_error("invalid URL: " + parsed.error().message());
  boost::urls::url_view u = *parsed;
  std::string scheme = text::ascii_lower(u.scheme());
  if (scheme != "http") return builder_error("URL scheme is not supported: " + scheme + " (only http:// is)");
  std::string host = u.host_address();
  if (host.empty()) return builder_error("URL has no host");
  std::uint16_t port = 80;
  if (u.has_port() && !u.port().empty()) {
    auto p = parse_decimal_i64(u.port());
    if (!p || *p < 1 || *p > 65535) return builder_error("invalid port number");
    port = static_cast<std::uint16_t>(*p);
  }
  std::string target(u.encoded_path());
  if (target.empty()) target = "/";
  if (u.has_query()) target += "?" + std::string(u.encoded_query());

  std::string request = std::string(method) + " " + target +
                        " HTTP/1.1\r\nHost: " + std::string(u.encoded_host_and_port()) + "\r\nConnection: close\r\n";
  if (body) {
    request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body->size()) + "\r\n\r\n";
    request += *body;
  } else {
    request += "\r\n";
  }

  auto connect_deadline = client_impl::deadline_after(connect_timeout_);
  auto sock = client_impl::connect_to(host, port, connect_deadline);
  if (!sock) return send_error(sock.error());
  auto deadline = client_impl::deadline_after(answer_timeout_);
  if (auto w = client_impl::write_all(sock->get(), request, deadline); !w) return send_error(w.error());
  auto answer = client_impl::read_answer(sock->get(), deadline);
  if (!answer) return unexpected("error reading response for url (" + url + "): " + answer.error());
  return answer;
}

}  // namespace zub::cli
