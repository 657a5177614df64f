#include "support/test_server.hpp"

#include <chrono>
#include <stdexcept>

namespace zub::test {

TestServer::TestServer(http::Router router, http::ServerOptions options) {
  options.address = "127.0.0.1";
  options.port = 0;
  if (options.worker_threads == 0) options.worker_threads = 4;
  if (options.io_threads == 0) options.io_threads = 2;
  work_.emplace(ioc_.get_executor());
  server_ = std::make_unique<http::Server>(ioc_, std::make_shared<const http::App>(std::move(router)), options);
  auto listening = server_->listen();
  if (!listening) throw std::runtime_error("test server cannot listen: " + listening.error().message);
  port_ = server_->port();
  server_->start();
  for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
}

TestServer::~TestServer() {
  server_->stop();
  work_.reset();
  // Connections end once their sockets are closed; give them a moment, then stop anyway.
  for (int i = 0; i < 300 && !ioc_.stopped(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ioc_.stop();
  for (auto& t : threads_) t.join();
  server_.reset();
}

}  // namespace zub::test
