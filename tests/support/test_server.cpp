/*
 * Serves a router on a loopback port inside the test process; construction ends with the server
 * started or throws.
 */
#include "support/test_server.hpp"

#include <stdexcept>

namespace zub::test {

TestServer::TestServer(http::Router router, http::ServerOptions options) {
  // Address and port override the caller's options; thread counts only replace zeros.
  options.address = "127.0.0.1";
  options.port = 0;
  if (options.worker_threads == 0) options.worker_threads = 4;
  if (options.io_threads == 0) options.io_threads = 2;
  server_ = std::make_unique<http::Server>(std::make_shared<const http::App>(std::move(router)), options);
  auto listening = server_->listen();
  if (!listening) throw std::runtime_error("test server cannot listen: " + listening.error().message);
  // Read after listen(), because port 0 lets the system pick the number.
  port_ = server_->port();
  server_->start();
}

TestServer::~TestServer() = default;

}  // namespace zub::test
