// An in-process HTTP server on 127.0.0.1 and a free port, for tests: its own io_context on two
// threads for the listener and two I/O threads, stopped and joined by the destructor.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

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
  boost::asio::io_context ioc_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::unique_ptr<http::Server> server_;
  std::vector<std::thread> threads_;
  std::uint16_t port_ = 0;
};

}  // namespace zub::test
