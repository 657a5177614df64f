/*
 * Drives an open WebSocket from a single thread by interleaving timed work with reads. Each pass
 * checks the stop flag, sends a due ping, checks for server silence, then waits for a message no
 * longer than the next deadline. Data frames go to the handler, and its reply is written before
 * the next read, so a slow handler delays pings and checks too.
 */
#include "feishu/client_loop.hpp"

#include <algorithm>
#include <chrono>

#include "common/json.hpp"
#include "common/log.hpp"

namespace zub::feishu {

namespace client_loop_impl {

constexpr const char* kTarget = "zub::feishu::sdk::ws_client";

WsClientError loop_error(WsClientError::Kind kind, std::string detail = {},
                         std::optional<http::WsCloseFrame> close = std::nullopt) {
  WsClientError e;
  e.kind = kind;
  e.detail = std::move(detail);
  e.close_frame = std::move(close);
  return e;
}

}  // namespace client_loop_impl

std::optional<WsClientError> client_loop(http::WsConnection& ws, std::int32_t service_id, std::int32_t ping_interval,
                                         const DataFrameHandler& on_data, const LongConnectionOptions& options) {
  using clock = std::chrono::steady_clock;
  using K = WsClientError::Kind;
  using client_loop_impl::kTarget;
  using client_loop_impl::loop_error;
  const auto interval = std::chrono::seconds(ping_interval > 0 ? ping_interval : 120);
  const auto start = clock::now();
  // Starting from now gives a server that has not pinged yet the full silence limit.
  auto last_server_ping = start;
  // Already due, so the first pass sends a ping without waiting for an interval.
  auto next_ping = start;
  auto next_check = start + options.check_period;

  for (;;) {
    if (options.stop && options.stop->load()) return std::nullopt;
    auto now = clock::now();
    // A connection we are closing after a protocol error takes no more writes; its cause comes
    // from the next read within about a second.
    const bool closing = ws.closing();
    if (now >= next_ping && !closing) {
      std::string bytes = encode_frame(build_ping_frame(service_id));
      ZLOG_TRACE(kTarget, "Sending ping message: service_id={}", service_id);
      auto sent = ws.send_binary(bytes);
      if (!sent) {
        ZLOG_ERROR(kTarget, "Failed to send ping: {}", json::debug_quote(sent.error()));
        return loop_error(K::WebSocketError, "ping not sent: " + sent.error());
      }
      // Advancing from the planned time avoids drift. If the loop fell behind, missed pings are
      // skipped, not sent in a burst: with a 120 s interval, a ping due at 0 s but sent at 250 s
      // puts the next at 370 s.
      next_ping += interval;
      if (next_ping <= now) next_ping = now + interval;
    }
    if (now >= next_check) {
      // Only WebSocket Ping messages refresh this time; data frames and "pong" control frames do
      // not. As the test runs once per check period, the end can come up to about a period after
      // the limit.
      if (now - last_server_ping > options.silence_limit) {
        const auto limit = std::chrono::duration_cast<std::chrono::seconds>(options.silence_limit).count();
        return loop_error(K::ConnectionClosed,
                          "timed out: no Ping from the platform for more than " + std::to_string(limit) + "s");
      }
      next_check += options.check_period;
      if (next_check <= now) next_check = now + options.check_period;
    }
    // While closing, the ping deadline is left out: it may be overdue and is not moved on, so it
    // would make every wait zero and the loop spin.
    auto wait = (closing ? next_check : std::min(next_ping, next_check)) - clock::now();
    auto wait_ms = std::max<std::chrono::milliseconds>(std::chrono::milliseconds(0),
                                                       std::chrono::duration_cast<std::chrono::milliseconds>(wait));
    auto message = ws.next(wait_ms);
    // Nothing arrived in time, so go round again for the stop flag and the timers.
    if (!message) continue;

    switch (message->kind) {
      case http::WsMessage::Kind::ping:
        // Already answered with a Pong of the same data by the connection.
        last_server_ping = clock::now();
        break;
      case http::WsMessage::Kind::binary: {
        auto frame = decode_frame(message->data);
        if (!frame) return loop_error(K::DecodeError, frame.error());
        ZLOG_TRACE(kTarget, "Received frame: {}", debug_frame(*frame));
        if (frame->method == kMethodData) {
          auto ack = on_data(std::move(*frame));
          // The closing state is read again because it may have changed since the top of the pass.
          // A failed acknowledgement is logged and the loop goes on, whereas a failed ping ends
          // it.
          if (ack && !ws.closing()) {
            auto sent = ws.send_binary(encode_frame(*ack));
            if (!sent) ZLOG_ERROR(kTarget, "Failed to send frame: {}", json::debug_quote(sent.error()));
          }
        } else if (frame->method == kMethodControl) {
          // The interval in the pong is only logged; the one fixed at the start of the loop stays
          // in force.
          if (frame_header(*frame, "type") == "pong" && frame->payload) {
            if (auto config = read_client_config(*frame->payload))
              ZLOG_DEBUG(kTarget, "Received pong with config: ping_interval={}", config->ping_interval);
          }
        }
        break;
      }
      case http::WsMessage::Kind::close:
        // A Close frame ends the connection at once, whatever the platform does with TCP.
        if (message->close_frame) return loop_error(K::ConnectionClosed, {}, message->close_frame);
        return loop_error(K::UnexpectedResponse, "Close frame without a status code");
      case http::WsMessage::Kind::ended:
        return loop_error(K::ConnectionClosed, "the stream ended without a Close frame");
      case http::WsMessage::Kind::error:
        return loop_error(K::WebSocketError, message->data);
      case http::WsMessage::Kind::text:
        return loop_error(K::UnexpectedResponse, "a text message");
      case http::WsMessage::Kind::pong:
        return loop_error(K::UnexpectedResponse, "an unasked Pong");
    }
  }
}

}  // namespace zub::feishu
