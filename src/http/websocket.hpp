// WebSocket routes: after the upgrade a route's handler runs as a coroutine on the connection's
// I/O thread and owns the session; when it returns the connection is dropped (no close frame).
// A `WebSocket` is used by one coroutine at a time (one send in flight).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "http/message.hpp"
#include "http/router.hpp"

namespace zub::http {

// A send that has not completed after this long drops the client.
inline constexpr std::chrono::seconds kWebSocketWriteTimeout{30};

// A text in pieces, each of which may be shared with other texts.
using TextPieces = std::vector<std::shared_ptr<const std::string>>;

class WebSocket {
 public:
  virtual ~WebSocket() = default;

  // The upgrade request, with its path parameters.
  virtual const Request& request() const = 0;

  // Sends one text frame. False when the connection is gone, the send failed or did not
  // complete within the write time-out; the connection is then closed and every later send
  // fails at once.
  virtual boost::asio::awaitable<bool> send_text(std::string text) = 0;

  // Sends each text as one text frame, in order, back to back (the transport gathers them into
  // as few writes as it can); the texts are shared, not copied. Results as send_text, for the
  // whole batch: the write time-out applies to each write, not to each frame.
  virtual boost::asio::awaitable<bool> send_texts(std::vector<std::shared_ptr<const std::string>> texts) {
    for (const auto& text : texts) {
      if (!co_await send_text(*text)) co_return false;
    }
    co_return true;
  }

  // Sends one text frame whose payload is the pieces one after the other, without joining them
  // (a large text shared by many clients is written from the same memory for each). Results as
  // send_text.
  virtual boost::asio::awaitable<bool> send_text_pieces(std::shared_ptr<const TextPieces> pieces) {
    std::string joined;
    for (const auto& piece : *pieces) joined += *piece;
    co_return co_await send_text(std::move(joined));
  }

  // Completes when the peer has closed the connection or it was lost. Frames from the client
  // are read (and dropped) only once this has been called; until then nothing is read.
  virtual boost::asio::awaitable<void> wait_closed() = 0;

  // Completes when the peer has hung up (its side of the connection ended) or the connection was
  // lost; the connection is then closed at once, its descriptor released. For sessions that never
  // read frames: what the client sends is discarded unparsed, so a ping gets no answer and a close
  // frame no reply, and the session sees none of it. Not to be mixed with wait_closed. May be
  // awaited again (and cancelled) any number of times.
  virtual boost::asio::awaitable<void> wait_hung_up() = 0;

  // True once the connection is known to be closed.
  virtual bool closed() const = 0;

  // From now on a send completes only once no more than about `bytes` of what was sent waits
  // to go to the peer beyond what its side of the connection holds: a client that reads slowly
  // then holds its session's sends back at once, instead of after the system's buffers for it
  // have filled with frames it will read late. Does nothing where the connection cannot do it.
  virtual void limit_unsent(std::size_t bytes) { (void)bytes; }
};

using WebSocketHandler = std::function<boost::asio::awaitable<void>(std::shared_ptr<WebSocket>)>;

struct WebSocketRoute {
  WebSocketHandler handler;
};

// `check` as Router::websocket has it.
inline Router& add_websocket(Router& router, std::string_view pattern, WebSocketHandler handler,
                             UpgradeCheck check = {}) {
  return router.websocket(pattern, std::make_shared<const WebSocketRoute>(WebSocketRoute{std::move(handler)}),
                          std::move(check));
}

}  // namespace zub::http
