// A small HTTP/1.1 server for client tests: a thread on a loopback port that answers each
// request with a canned reply chosen by method and target, and records what it received.
// The canned replies are set before requests are sent; `requests()` is safe to call anytime.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zub::cli_test {

struct RecordedRequest {
  std::string method;
  std::string target;
  std::string content_type;
  std::string body;
};

struct CannedReply {
  int status = 200;
  std::string body;
  std::string raw;    // when set, sent as it is instead of a built reply
  bool hang = false;  // read the request, then never answer
};

class FakeHttpServer {
 public:
  FakeHttpServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }

  ~FakeHttpServer() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
    for (int fd : hanging_) ::close(fd);
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Replies to "METHOD target" (the target with its query); several replies to the same key are
  // used in turn, the last one repeatedly.
  void on(const std::string& method, const std::string& target, CannedReply reply) {
    std::lock_guard lock(mutex_);
    replies_[method + " " + target].push_back(std::move(reply));
  }
  void on(const std::string& method, const std::string& target, std::string body, int status = 200) {
    on(method, target, CannedReply{status, std::move(body), "", false});
  }

  std::vector<RecordedRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void serve() {
    while (!stopping_) {
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (stopping_) return;
        continue;
      }
      handle(fd);
    }
  }

  static std::string header_value(const std::string& head, const std::string& lower_name) {
    std::string lowered;
    for (char c : head) lowered += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto at = lowered.find("\r\n" + lower_name + ":");
    if (at == std::string::npos) return "";
    auto start = at + 2 + lower_name.size() + 1;
    auto end = head.find("\r\n", start);
    std::string v = head.substr(start, end - start);
    while (!v.empty() && v.front() == ' ') v.erase(0, 1);
    return v;
  }

  void handle(int fd) {
    std::string buf;
    char chunk[4096];
    std::size_t head_end;
    while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) {
        ::close(fd);
        return;
      }
      buf.append(chunk, static_cast<std::size_t>(n));
    }
    std::string head = buf.substr(0, head_end);
    std::size_t length = 0;
    if (auto v = header_value(head, "content-length"); !v.empty()) length = std::stoul(v);
    while (buf.size() < head_end + 4 + length) {
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      buf.append(chunk, static_cast<std::size_t>(n));
    }
    RecordedRequest req;
    std::size_t sp1 = head.find(' ');
    std::size_t sp2 = head.find(' ', sp1 + 1);
    req.method = head.substr(0, sp1);
    req.target = head.substr(sp1 + 1, sp2 - sp1 - 1);
    req.content_type = header_value(head, "content-type");
    req.body = buf.substr(head_end + 4, length);

    CannedReply reply{404, "", "", false};
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(req);
      auto it = replies_.find(req.method + " " + req.target);
      if (it != replies_.end() && !it->second.empty()) {
        reply = it->second.front();
        if (it->second.size() > 1) it->second.erase(it->second.begin());
      }
    }
    if (reply.hang) {
      hanging_.push_back(fd);
      return;
    }
    std::string out = reply.raw;
    if (out.empty()) {
      out = "HTTP/1.1 " + std::to_string(reply.status) +
            " X\r\ncontent-type: application/json\r\ncontent-length: " + std::to_string(reply.body.size()) +
            "\r\nconnection: close\r\n\r\n" + reply.body;
    }
    std::size_t sent = 0;
    while (sent < out.size()) {
      ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    ::close(fd);
  }

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::map<std::string, std::vector<CannedReply>> replies_;
  std::vector<RecordedRequest> requests_;
  std::vector<int> hanging_;  // only touched by the server thread until it is joined
};

}  // namespace zub::cli_test
