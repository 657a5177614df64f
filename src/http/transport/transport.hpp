// Declarations shared by the two transport units (HTTP server and WebSocket connection).
// Internal to src/http/transport; includes Beast.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "http/message.hpp"
#include "http/websocket.hpp"

namespace zub::http::transport {

// One open connection as the server's registry sees it. Both members are touched only on
// the connection's I/O thread.
struct Tracked {
  bool alive = true;
  std::function<void()> close;  // closes the connection's socket
};

// Accepts the upgrade and runs the route's handler until it returns; then the connection is
// dropped. Runs on the socket's I/O thread.
boost::asio::awaitable<void> run_websocket(boost::asio::ip::tcp::socket socket,
                                           boost::beast::http::request<boost::beast::http::string_body> upgrade,
                                           Request head, std::shared_ptr<const WebSocketRoute> route,
                                           std::shared_ptr<Tracked> tracked, std::chrono::milliseconds write_timeout);

}  // namespace zub::http::transport
