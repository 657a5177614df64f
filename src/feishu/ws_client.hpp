// One long-connection session of one application (`LarkWsClient::open`): endpoint discovery,
// the WebSocket connection, the connection loop (client_loop.hpp) and the handling of every data
// frame: fragment reassembly, dispatch to the event dispatcher and the acknowledgement.
// A session runs entirely on the calling thread; the frame handling is called by the loop
// between reads, so frames are handled one after another in arrival order and each
// acknowledgement is written before the next read.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/expected.hpp"
#include "feishu/event.hpp"
#include "feishu/frame.hpp"
#include "feishu/quick_cache.hpp"
#include "feishu/sdk_config.hpp"
#include "http/ws_client.hpp"

namespace zub::feishu {

struct WsClientError {
  enum class Kind {
    UnexpectedResponse,
    RequestError,
    UrlParseError,
    ServerError,
    ClientError,
    ConnectionClosed,
    WebSocketError,
    DecodeError,
  } kind = Kind::UnexpectedResponse;
  std::string detail;                             // the embedded error's text
  std::int32_t code = 0;                          // ServerError, ClientError
  std::string message;                            // ServerError, ClientError
  std::optional<http::WsCloseFrame> close_frame;  // ConnectionClosed

  // "unexpected response", "Request error: ...", "Server error: 500, No available endpoint",
  // "connection closed", "WebSocket error: ...", "Frame decode error: ...".
  std::string to_string() const;
};

// How a live connection ended, for log lines: "closed by the platform: code 1000, reason \"bye\"",
// "timed out: ...", "Frame decode error: ...".
std::string describe_connection_end(const WsClientError& e);
// Whether the end was an orderly Close from the platform (status 1000 or 1001).
bool is_orderly_end(const WsClientError& e);

// Timings and bounds of a session; the defaults are the production values.
struct LongConnectionOptions {
  std::chrono::milliseconds silence_limit{std::chrono::seconds(120)};  // without a server Ping
  std::chrono::milliseconds check_period{std::chrono::seconds(1)};
  std::chrono::milliseconds fragment_ttl{std::chrono::seconds(5)};
  std::uint64_t max_fragments = 1024;                // parts of one message
  std::size_t max_message_bytes = 16 * 1024 * 1024;  // all parts of one message
  CacheClock clock;                                  // fragment cache clock; empty: steady clock
  std::shared_ptr<std::atomic<bool>> stop;           // when set and true, the loop ends
  std::function<void()> on_connected;                // called once the WebSocket is open
  // Called with the cause when a live connection ends other than by the stop flag.
  std::function<void(const WsClientError&)> on_ended;
};

class WebSocketStateMachine {
 public:
  enum class State { Initial, Connecting, Connected, Disconnecting, Disconnected, Error };
  enum class Event {
    StartConnection,
    ConnectionEstablished,
    DataReceived,
    RequestDisconnect,
    ConnectionClosed,
    ErrorOccurred
  };

  // Applies the event; an invalid pair leaves the state and returns
  // "Invalid state transition from {state} with event {event}".
  Expected<void, std::string> handle_event(Event event, std::optional<http::WsCloseFrame> close = {},
                                           std::string error_message = {});
  State state() const { return state_; }
  const std::optional<http::WsCloseFrame>& reason() const { return reason_; }
  const std::string& error_message() const { return message_; }
  void reset() { state_ = State::Initial; }

 private:
  State state_ = State::Initial;
  std::optional<http::WsCloseFrame> reason_;
  std::string message_;
};

struct Endpoint {
  std::string url;
  std::int32_t service_id = 0;
  std::int32_t ping_interval = 0;
};

// POST {base_url}/callback/ws/endpoint with "locale: zh" and {"AppID","AppSecret"}; the
// reply's status is not looked at; the checks run in the fixed order of the error ladder.
Expected<Endpoint, WsClientError> discover_endpoint(const ConfigInner& config);

class LarkWsClient {
 public:
  LarkWsClient(const EventDispatcherHandler& dispatcher, const LongConnectionOptions& options);

  // One connection attempt. Success: a connection was made and has ended (however it ended).
  static Expected<void, WsClientError> open(const SharedConfig& config, const EventDispatcherHandler& dispatcher,
                                            const LongConnectionOptions& options = {});

  // Stores one fragment; the whole payload once every slot of the message is filled. A message
  // dropped for its bounds is logged once, however many of its parts come.
  std::optional<std::string> combine(const std::string& message_id, std::uint64_t sum, std::uint64_t seq,
                                     std::string fragment);

  // Handles one data frame from the loop; the acknowledgement to send, if any.
  std::optional<Frame> handle_frame(Frame frame);

  WebSocketStateMachine& state_machine() { return state_; }

 private:
  const EventDispatcherHandler& dispatcher_;
  const LongConnectionOptions& options_;
  WebSocketStateMachine state_;
  // Whether this is the first drop of the message within the fragments' time to live.
  bool first_drop(const std::string& message_id);

  QuickCache<std::vector<std::string>> fragments_;
  QuickCache<bool> dropped_;  // messages dropped for their bounds, logged once each
};

}  // namespace zub::feishu
