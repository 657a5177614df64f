// The server side of one WebSocket connection over Beast: the upgrade, text frames sent with
// a write time-out (batches written gathered, straight to the socket while nothing is read),
// and (only when asked) a reader that notices the peer closing: either one that reads frames
// (answering pings and a close) or one that discards the bytes unread and only watches for the
// end of the peer's side; when a session asks, a bound on what waits unsent (TCP_NOTSENT_LOWAT).
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <exception>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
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
    std::vector<std::shared_ptr<const std::string>> one;
    one.push_back(std::make_shared<const std::string>(std::move(text)));
    co_return co_await send_texts(std::move(one));
  }

  asio::awaitable<bool> send_texts(std::vector<std::shared_ptr<const std::string>> texts) override {
    if (closed_) co_return false;
    if (texts.empty()) co_return true;
    auto self = shared_from_this();
    begin_write();
    beast::error_code ec;
    if (!reading_) {
      // Nothing else writes on the socket (Beast writes only to answer frames it reads): the
      // frames go out straight, gathered, without a write per frame.
      std::vector<FrameHeader> headers(texts.size());
      std::vector<asio::const_buffer> buffers;
      buffers.reserve(texts.size() * 2);
      for (std::size_t i = 0; i < texts.size(); ++i) {
        headers[i] = text_frame_header(texts[i]->size());
        buffers.emplace_back(headers[i].bytes, headers[i].size);
        buffers.emplace_back(texts[i]->data(), texts[i]->size());
      }
      auto [e, n] =
          co_await asio::async_write(beast::get_lowest_layer(ws_), buffers, asio::as_tuple(asio::use_awaitable));
      ec = e;
    } else {
      ws_.text(true);
      for (const auto& text : texts) {
        auto [e, n] = co_await ws_.async_write(asio::buffer(*text), asio::as_tuple(asio::use_awaitable));
        ec = e;
        if (ec || closed_) break;
      }
    }
    writing_ = false;
    if (ec) {
      drop();
      co_return false;
    }
    co_return !closed_;
  }

  asio::awaitable<bool> send_text_pieces(std::shared_ptr<const TextPieces> pieces) override {
    if (closed_) co_return false;
    if (reading_) co_return co_await WebSocket::send_text_pieces(std::move(pieces));  // through Beast
    auto self = shared_from_this();
    std::size_t length = 0;
    for (const auto& piece : *pieces) length += piece->size();
    const FrameHeader header = text_frame_header(length);
    std::vector<asio::const_buffer> buffers;
    buffers.reserve(pieces->size() + 1);
    buffers.emplace_back(header.bytes, header.size);
    for (const auto& piece : *pieces) buffers.emplace_back(piece->data(), piece->size());
    begin_write();
    auto [ec, n] =
        co_await asio::async_write(beast::get_lowest_layer(ws_), buffers, asio::as_tuple(asio::use_awaitable));
    writing_ = false;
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

  asio::awaitable<void> wait_hung_up() override {
    start_watcher();
    // Only drop() ends this wait, unless the caller cancels it.
    if (!closed_) co_await closed_timer_.async_wait(asio::as_tuple(asio::use_awaitable));
  }

  bool closed() const override { return closed_; }

  void limit_unsent(std::size_t bytes) override {
    if (closed_) return;
    const int lowat = static_cast<int>(std::min<std::size_t>(bytes, 1 << 30));
    if (::setsockopt(beast::get_lowest_layer(ws_).native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &lowat,
                     sizeof lowat) != 0)
      ZLOG_DEBUG("zub::http", "The unsent bytes of a WebSocket client of {} cannot be limited", request_.path);
  }

  // Closes the socket without a close frame and wakes every waiter. Runs on the connection's I/O thread.
  void drop() {
    if (closed_) return;
    closed_ = true;
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).close(ignored);
    closed_timer_.cancel();
    write_timer_.cancel();
  }

 private:
  // The header of an unmasked, unfragmented text frame (the server's frames are never masked).
  struct FrameHeader {
    unsigned char bytes[10];
    std::size_t size = 0;
  };
  static FrameHeader text_frame_header(std::size_t length) {
    FrameHeader h;
    h.bytes[0] = 0x81;  // FIN, text
    if (length < 126) {
      h.bytes[1] = static_cast<unsigned char>(length);
      h.size = 2;
    } else if (length <= 0xffff) {
      h.bytes[1] = 126;
      h.bytes[2] = static_cast<unsigned char>(length >> 8);
      h.bytes[3] = static_cast<unsigned char>(length);
      h.size = 4;
    } else {
      h.bytes[1] = 127;
      for (int i = 0; i < 8; ++i) h.bytes[2 + i] = static_cast<unsigned char>(std::uint64_t{length} >> (56 - 8 * i));
      h.size = 10;
    }
    return h;
  }

  // A write starts: it must end within the write time-out. One timer watches every write: it
  // is armed when none is pending and, on expiry, armed again for the write then in progress,
  // so that writing costs no timer operation per frame or per batch.
  void begin_write() {
    writing_ = true;
    write_deadline_ = std::chrono::steady_clock::now() + write_timeout_;
    if (!write_timer_armed_) arm_write_timer();
  }

  void arm_write_timer() {
    write_timer_armed_ = true;
    write_timer_.expires_at(write_deadline_);
    write_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      self->write_timer_armed_ = false;
      if (ec || self->closed_ || !self->writing_) return;  // idle: the next write arms it
      if (std::chrono::steady_clock::now() < self->write_deadline_) {
        self->arm_write_timer();  // a later write, still within its time
        return;
      }
      ZLOG_DEBUG("zub::http", "WebSocket client of {} took longer than {} ms to take a frame; dropping it",
                 self->request_.path, self->write_timeout_.count());
      self->drop();
    });
  }

  void start_reader() {
    if (reading_ || watching_ || closed_) return;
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

  void start_watcher() {
    if (reading_ || watching_ || closed_) return;
    watching_ = true;
    asio::co_spawn(ws_.get_executor(), watch_loop(shared_from_this()), [](std::exception_ptr) {});
  }

  // Reads the socket and throws the bytes away until the peer's side ends (or the connection
  // fails, or is closed here), then closes the connection.
  static asio::awaitable<void> watch_loop(std::shared_ptr<Connection> self) {
    std::array<char, 1024> discard;
    for (;;) {
      auto [ec, n] = co_await beast::get_lowest_layer(self->ws_).async_read_some(asio::buffer(discard),
                                                                                 asio::as_tuple(asio::use_awaitable));
      if (ec) break;
    }
    self->drop();
  }

  websocket::stream<tcp::socket, false> ws_;
  Request request_;
  std::chrono::milliseconds write_timeout_;
  asio::steady_timer write_timer_;
  asio::steady_timer closed_timer_;
  std::chrono::steady_clock::time_point write_deadline_{};
  bool write_timer_armed_ = false;
  bool writing_ = false;
  bool reading_ = false;   // frames are read (wait_closed)
  bool watching_ = false;  // bytes are discarded until the peer hangs up (wait_hung_up)
  bool closed_ = false;
};

}  // namespace websocket_connection_impl

asio::awaitable<void> run_websocket(tcp::socket socket, beast::http::request<beast::http::string_body> upgrade,
                                    Request head, std::shared_ptr<const WebSocketRoute> route,
                                    std::shared_ptr<Tracked> tracked, std::chrono::milliseconds write_timeout) {
  auto started = std::chrono::steady_clock::now();
  trace_request(head);
  auto conn =
      std::make_shared<websocket_connection_impl::Connection>(std::move(socket), std::move(head), write_timeout);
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
