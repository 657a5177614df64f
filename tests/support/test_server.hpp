// An in-process HTTP server on 127.0.0.1 and a free port, for tests: two I/O threads and four
// workers unless told otherwise, stopped and joined by the destructor.
#pragma once

#include <cstdint>
#include <memory>

#include "http/app.hpp"
#include "http/router.hpp"
#include "http/server.hpp"

namespace zub::test {

class TestServer {
 public:
  explicit TestServer(http::Router router, http::ServerOptions options = {});
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "127.0.0.1:{port}", the Host a client of this server sends.
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  std::unique_ptr<http::Server> server_;
  std::uint16_t port_ = 0;
};

}  // namespace zub::test
