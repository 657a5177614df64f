// The server side of one WebSocket connection over Beast: the upgrade, text frames sent with
// a write time-out, and (only when asked) a reader that notices the peer closing.
#include <exception>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "common/log.hpp"
#include "http/app.hpp"
#include "http/transport/transport.hpp"

namespace zub::http::transport {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;

namespace websocket_connection_impl {

class Connection final : public WebSocket, public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, Request request, std::chrono::milliseconds write_timeout)
      : ws_(std::move(socket)),
        request_(std::move(request)),
        write_timeout_(write_timeout),
        write_timer_(ws_.get_executor()),
        closed_timer_(ws_.get_executor()) {
    closed_timer_.expires_at(asio::steady_timer::time_point::max());
    websocket::stream_base::timeout t{};
    t.handshake_timeout = std::chrono::seconds(30);
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws_.set_option(t);
    ws_.auto_fragment(false);
    ws_.read_message_max(64 * 1024);
  }

  websocket::stream<tcp::socket, false>& stream() { return ws_; }

  const Request& request() const override { return request_; }

  asio::awaitable<bool> send_text(std::string text) override {
    if (closed_) co_return false;
    auto self = shared_from_this();
    const std::uint64_t generation = ++write_generation_;
    writing_ = true;
    write_timer_.expires_after(write_timeout_);
    write_timer_.async_wait([self, generation](beast::error_code ec) {
      if (ec || !self->writing_ || self->write_generation_ != generation) return;
      ZLOG_DEBUG("zub::http", "WebSocket client of {} took longer than {} ms to take a frame; dropping it",
                 self->request_.path, self->write_timeout_.count());
      self->drop();
    });
    ws_.text(true);
    auto [ec, n] = co_await ws_.async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
    writing_ = false;
    write_timer_.cancel();
    if (ec) {
      drop();
      co_return false;
    }
    co_return !closed_;
  }

  asio::awaitable<void> wait_closed() override {
    start_reader();
    while (!closed_) {
      co_await closed_timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }

  bool closed() const override { return closed_; }

  // Closes the socket without a close frame and wakes every waiter. Runs on the connection's I/O thread.
  void drop() {
    if (closed_) return;
    closed_ = true;
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).close(ignored);
    closed_timer_.cancel();
  }

 private:
  void start_reader() {
    if (reading_ || closed_) return;
    reading_ = true;
    asio::co_spawn(ws_.get_executor(), read_loop(shared_from_this()), [](std::exception_ptr) {});
  }

  // Reads and drops the client's frames (answering pings and a close as the protocol asks)
  // until the connection ends.
  static asio::awaitable<void> read_loop(std::shared_ptr<Connection> self) {
    beast::flat_buffer buffer;
    for (;;) {
      auto [ec, n] = co_await self->ws_.async_read(buffer, asio::as_tuple(asio::use_awaitable));
      buffer.consume(buffer.size());
      if (ec) break;
    }
    self->drop();
  }

  websocket::stream<tcp::socket, false> ws_;
  Request request_;
  std::chrono::milliseconds write_timeout_;
  asio::steady_timer write_timer_;
  asio::steady_timer closed_timer_;
  std::uint64_t write_generation_ = 0;
  bool writing_ = false;
  bool reading_ = false;
  bool closed_ = false;
};

}  // namespace websocket_connection_impl

asio::awaitable<void> run_websocket(tcp::socket socket, beast::http::request<beast::http::string_body> upgrade,
                                    Request head, std::shared_ptr<const WebSocketRoute> route,
                                    std::shared_ptr<Tracked> tracked, std::chrono::milliseconds write_timeout) {
  auto started = std::chrono::steady_clock::now();
  trace_request(head);
  auto conn = std::make_shared<websocket_connection_impl::Connection>(std::move(socket), std::move(head), write_timeout);
  tracked->close = [weak = std::weak_ptr(conn)] {
    if (auto c = weak.lock()) c->drop();
  };
  auto [ec] = co_await conn->stream().async_accept(upgrade, asio::as_tuple(asio::use_awaitable));
  if (ec) {
    // The WebSocket layer has answered the bad upgrade itself.
    trace_response(conn->request(), 400, started);
    conn->drop();
    co_return;
  }
  trace_response(conn->request(), 101, started);
  try {
    co_await route->handler(conn);
  } catch (const std::exception& e) {
    ZLOG_ERROR("zub::http", "WebSocket handler of {} failed: {}", conn->request().path, e.what());
  } catch (...) {
    ZLOG_ERROR("zub::http", "WebSocket handler of {} failed", conn->request().path);
  }
  conn->drop();
}

}  // namespace zub::http::transport
