// The outbound WebSocket client over Beast (ws:// on loopback, wss:// with OpenSSL). Each
// connection owns an io_context that runs only inside its own calls, on the caller's thread; the
// host is looked up on the outbound clients' look-up threads and TLS uses their shared context
// (transport/client_context.hpp), so a connection makes no thread of its own.
#include "http/ws_client.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <deque>
#include <exception>
#include <stdexcept>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "http/transport/client_context.hpp"
#include "http/transport/outbound_transport.hpp"

namespace zub::http {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;

namespace ws_client_impl {

// How long the end of a connection waits for the peer to close TCP once our Close is out.
constexpr std::chrono::milliseconds kCloseBound{1000};

// The layer under the WebSocket: it passes reads and writes through, and it gives the closing
// handshake an end of our own (async_teardown below). The library's end waits, on the client
// side, until the peer closes TCP; a peer that never does would keep a connection that we closed
// after its protocol error open until the next write timed out, and the cause of the end would be
// lost. Ours stops sending, waits at most kCloseBound for the peer's end of the stream and then
// closes the socket, always reporting success, so the read that failed reports its own cause.
template <class Inner>
class BoundedCloseLayer {
 public:
  using executor_type = typename Inner::executor_type;
  using next_layer_type = Inner;

  template <class... Args>
  explicit BoundedCloseLayer(asio::io_context& io, Args&&... args)
      : inner_(io, std::forward<Args>(args)...), timer_(io) {}

  executor_type get_executor() noexcept { return inner_.get_executor(); }
  Inner& next_layer() noexcept { return inner_; }
  const Inner& next_layer() const noexcept { return inner_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return inner_.async_read_some(buffers, std::forward<Token>(token));
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return inner_.async_write_some(buffers, std::forward<Token>(token));
  }

  template <class Handler>
  void close_within_bound(Handler&& handler) {
    struct Pending {
      std::decay_t<Handler> handler;
      bool finished = false;
    };
    auto pending = std::make_shared<Pending>(Pending{std::forward<Handler>(handler)});
    auto finish = [this, pending] {
      if (pending->finished) return;
      pending->finished = true;
      timer_.cancel();
      boost::system::error_code ignored;
      socket().close(ignored);
      asio::post(get_executor(), beast::bind_front_handler(std::move(pending->handler), boost::system::error_code{}));
    };
    boost::system::error_code ignored;
    socket().shutdown(tcp::socket::shutdown_send, ignored);
    timer_.expires_after(kCloseBound);
    timer_.async_wait([finish](boost::system::error_code) { finish(); });
    drain(finish);
  }

 private:
  tcp::socket& socket() { return beast::get_lowest_layer(inner_); }

  // Reads and drops what the peer still sends until its end of the stream (or a failure).
  template <class Finish>
  void drain(Finish finish) {
    socket().async_read_some(asio::buffer(drained_), [this, finish](boost::system::error_code ec, std::size_t) {
      if (ec)
        finish();
      else
        drain(finish);
    });
  }

  Inner inner_;
  asio::steady_timer timer_;
  std::array<char, 4096> drained_{};
};

// The end of the closing handshake for our layer (found by argument-dependent lookup).
template <class Inner, class Handler>
void async_teardown(beast::role_type, BoundedCloseLayer<Inner>& layer, Handler&& handler) {
  layer.close_within_bound(std::forward<Handler>(handler));
}

using PlainWs = websocket::stream<BoundedCloseLayer<tcp::socket>, false>;
using TlsWs = websocket::stream<BoundedCloseLayer<ssl::stream<tcp::socket>>, false>;

tcp::socket& lowest(PlainWs& ws) { return beast::get_lowest_layer(ws); }
tcp::socket& lowest(TlsWs& ws) { return beast::get_lowest_layer(ws); }

// The text of a failed read. A protocol error of the peer names its rule and the Close we sent.
std::string read_failure_text(const boost::system::error_code& ec, std::size_t max_message) {
  if (ec == websocket::error::message_too_big)
    return "message too big: more than " + std::to_string(max_message) + " bytes (sent Close 1009)";
  if (ec == websocket::condition::protocol_violation) return "protocol error: " + ec.message() + " (sent Close 1002)";
  return ec.message();
}

template <class Ws>
class Connection final : public WsConnection {
 public:
  template <class... Args>
  Connection(const WsClientOptions& options, std::shared_ptr<ssl::context> ctx, Args&&... args)
      : options_(options), ctx_(std::move(ctx)), ws_(io_, std::forward<Args>(args)...) {}

  ~Connection() override {
    boost::system::error_code ec;
    lowest(ws_).close(ec);
    io_.restart();
    io_.run_for(std::chrono::milliseconds(200));
  }

  asio::io_context& io() { return io_; }
  Ws& ws() { return ws_; }

  void configure() {
    ws_.read_message_max(options_.max_message);
    ws_.auto_fragment(false);
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::ping)
        queue_.push_back(WsMessage{WsMessage::Kind::ping, std::string(payload), {}});
      else if (kind == websocket::frame_type::pong)
        queue_.push_back(WsMessage{WsMessage::Kind::pong, std::string(payload), {}});
      else if (kind == websocket::frame_type::close && !final_) {
        // Reported at once: the read itself completes only when the peer also ends the TCP
        // connection, which a peer that keeps it open never does.
        WsMessage m;
        m.kind = WsMessage::Kind::close;
        const auto& reason = ws_.reason();
        if (reason.code != websocket::close_code::none)
          m.close_frame = WsCloseFrame{static_cast<std::uint16_t>(reason.code), std::string(reason.reason.c_str())};
        final_ = m;
        queue_.push_back(std::move(m));
      }
    });
  }

  std::optional<WsMessage> next(std::chrono::milliseconds timeout) override {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (!queue_.empty()) {
        WsMessage m = std::move(queue_.front());
        queue_.pop_front();
        return m;
      }
      if (final_) return final_;
      if (!reading_) start_read();
      const auto now = std::chrono::steady_clock::now();
      if (closing()) {
        // Our Close should be out and the socket closed within kCloseBound; a Close that cannot
        // even be written (a peer that reads nothing) is given up a little later.
        if (!closing_since_) closing_since_ = now;
        if (!forced_ && now - *closing_since_ >= 3 * kCloseBound) {
          forced_ = true;
          boost::system::error_code ignored;
          lowest(ws_).close(ignored);
        }
      }
      if (now >= deadline) return std::nullopt;
      if (io_.stopped()) io_.restart();
      io_.run_one_until(closing_since_ ? std::min(deadline, now + kCloseBound) : deadline);
    }
  }

  bool closing() const override { return !final_ && !ws_.is_open(); }

  Expected<void, std::string> send_binary(const std::string& data) override {
    if (final_ && final_->kind != WsMessage::Kind::close) return unexpected(std::string("connection is closed"));
    bool done = false;
    boost::system::error_code result;
    ws_.binary(true);
    ws_.async_write(asio::buffer(data), [&](boost::system::error_code ec, std::size_t) {
      done = true;
      result = ec;
    });
    auto deadline = std::chrono::steady_clock::now() + options_.write_timeout;
    while (!done) {
      if (std::chrono::steady_clock::now() >= deadline) {
        boost::system::error_code ignored;
        lowest(ws_).close(ignored);
        // Let the aborted write finish before `done` and `result` go out of scope.
        while (!done) {
          if (io_.stopped()) io_.restart();
          io_.run_one();
        }
        return unexpected(std::string("write timed out"));
      }
      if (io_.stopped()) io_.restart();
      io_.run_one_until(deadline);
    }
    if (result) return unexpected(result.message());
    return {};
  }

 private:
  void start_read() {
    reading_ = true;
    ws_.async_read(buffer_, [this](boost::system::error_code ec, std::size_t) {
      reading_ = false;
      if (final_) return;  // a Close frame was already reported
      if (!ec) {
        WsMessage m;
        m.kind = ws_.got_text() ? WsMessage::Kind::text : WsMessage::Kind::binary;
        m.data = beast::buffers_to_string(buffer_.data());
        buffer_.consume(buffer_.size());
        queue_.push_back(std::move(m));
        return;
      }
      WsMessage m;
      if (ec == websocket::error::closed) {
        m.kind = WsMessage::Kind::close;
        const auto& reason = ws_.reason();
        if (reason.code != websocket::close_code::none)
          m.close_frame = WsCloseFrame{static_cast<std::uint16_t>(reason.code), std::string(reason.reason.c_str())};
      } else if (ec == asio::error::eof || ec == beast::http::error::end_of_stream ||
                 ec == ssl::error::stream_truncated) {
        m.kind = WsMessage::Kind::ended;
      } else {
        m.kind = WsMessage::Kind::error;
        m.data = forced_ ? "the connection failed and its Close could not be sent"
                         : read_failure_text(ec, options_.max_message);
      }
      final_ = m;
      queue_.push_back(std::move(m));
    });
  }

  WsClientOptions options_;
  std::shared_ptr<ssl::context> ctx_;
  asio::io_context io_{1};
  Ws ws_;
  beast::flat_buffer buffer_;
  std::deque<WsMessage> queue_;
  std::optional<WsMessage> final_;
  bool reading_ = false;
  std::optional<std::chrono::steady_clock::time_point> closing_since_;  // when closing() was first seen
  bool forced_ = false;  // the socket was closed under a Close that could not be written
};

std::string error_text(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& se) {
    return se.code().message();
  } catch (const std::exception& ex) {
    return ex.what();
  }
  return "unknown failure";
}

template <class Conn>
Expected<std::unique_ptr<WsConnection>, std::string> finish_connect(std::unique_ptr<Conn> conn,
                                                                    asio::awaitable<void> steps,
                                                                    std::chrono::milliseconds timeout) {
  std::optional<std::string> failure;
  bool done = false;
  asio::co_spawn(conn->io(), std::move(steps), [&](std::exception_ptr e) {
    done = true;
    if (e) failure = error_text(e);
  });
  conn->io().run_for(timeout);
  if (!done) {
    boost::system::error_code ignored;
    lowest(conn->ws()).close(ignored);
    conn->io().restart();
    conn->io().run_for(std::chrono::milliseconds(200));
    return unexpected(std::string("timed out"));
  }
  if (failure) return unexpected(*failure);
  conn->configure();
  return std::unique_ptr<WsConnection>(std::move(conn));
}

void decorate(websocket::request_type& req) { req.set(beast::http::field::user_agent, "zub"); }

}  // namespace ws_client_impl

Expected<std::unique_ptr<WsConnection>, std::string> WsConnection::connect(const std::string& text,
                                                                           const WsClientOptions& options) {
  using namespace ws_client_impl;
  ZUB_ASSIGN_OR_RETURN(const auto url, parse_outbound_url(text));
  if (!url.websocket) return unexpected(std::string("not a ws(s) URL"));
  ZUB_ASSIGN_OR_RETURN(auto proxy, choose_proxy(url));
  OutboundUrl target = url;
  std::optional<ProxyChoice> via = proxy;
  // The look-up runs on the shared look-up threads, so the connection's own context makes no thread.
  const auto deadline = std::chrono::steady_clock::now() + options.connect_timeout;
  ZUB_ASSIGN_OR_RETURN(auto endpoints, transport::resolve_before(transport::dial_host(url, proxy),
                                                                 transport::dial_port(url, proxy), deadline));
  const auto left =
      std::max(std::chrono::milliseconds(0),
               std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));

  if (!url.secure) {
    auto conn = std::make_unique<Connection<PlainWs>>(options, nullptr);
    auto* c = conn.get();
    auto steps = [c, endpoints, target, via]() -> asio::awaitable<void> {
      co_await transport::open_tcp(c->ws().next_layer().next_layer(), endpoints, target, via, true);
      c->ws().set_option(websocket::stream_base::decorator(&decorate));
      co_await c->ws().async_handshake(target.host_header, target.target, asio::use_awaitable);
    };
    return finish_connect(std::move(conn), steps(), left);
  }
  ZUB_ASSIGN_OR_RETURN(auto ctx, transport::client_tls_context(options.tls));
  auto conn = std::make_unique<Connection<TlsWs>>(options, ctx, *ctx);
  auto* c = conn.get();
  auto steps = [c, endpoints, target, via]() -> asio::awaitable<void> {
    auto& tls = c->ws().next_layer().next_layer();
    co_await transport::open_tcp(tls.next_layer(), endpoints, target, via, true);
    transport::set_tls_peer(tls.native_handle(), target.host);
    auto [ec] = co_await tls.async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
    if (ec) throw std::runtime_error(transport::describe_tls_failure(ec, tls.native_handle()));
    c->ws().set_option(websocket::stream_base::decorator(&decorate));
    co_await c->ws().async_handshake(target.host_header, target.target, asio::use_awaitable);
  };
  return finish_connect(std::move(conn), steps(), left);
}

}  // namespace zub::http
