// Declarations shared by the transport units (HTTP server, streamed answers and WebSocket
// connection).
// Internal to src/http/transport; includes Beast.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core/tcp_stream.hpp>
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

// What became of a streamed answer: the body's bytes written, and whether it went out whole.
struct StreamWrite {
  std::size_t bytes = 0;
  bool complete = false;
};

// Writes an answer whose body is streamed (Response::stream) in chunked transfer coding: the
// head, then `body`, then each part of the source, asked for on `pool` while the part before it
// is written. For HTTP/1.0 the body goes without coding or length and ends with the connection:
// the caller must close it after the answer (the head says "Connection: close"). `timeout`
// applies to each step of the writes. Incomplete when the connection or the source failed: the
// answer is then cut short (no last chunk; over HTTP/1.0, the socket set to reset when closed)
// and the connection must be closed.
boost::asio::awaitable<StreamWrite> write_streamed(boost::beast::tcp_stream& stream, Response resp, unsigned version,
                                                   bool keep_alive, boost::asio::thread_pool& pool,
                                                   std::chrono::milliseconds timeout);

}  // namespace zub::http::transport
