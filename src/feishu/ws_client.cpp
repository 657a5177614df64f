/*
 * Runs a long connection from the endpoint lookup to its end. The lookup yields a URL, a service
 * id and a ping interval; open() connects with them, steps the state machine to Connected and
 * hands client_loop a callback into handle_frame. That callback joins split payloads, dispatches
 * events and returns the acknowledgement for the loop to send. The state machine and both caches
 * belong to the client object made for the session, so parts of a message left over from one
 * connection are not joined with parts from the next.
 */
#include "feishu/ws_client.hpp"

#include <charconv>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "common/json_codec.hpp"
#include "common/log.hpp"
#include "feishu/client_loop.hpp"

namespace zub::feishu {

struct EndpointClientConfig {
  std::int32_t PingInterval = 0;
};
// The optional members let discover_endpoint tell the gaps apart: a missing or empty URL becomes a
// ServerError with code 500, a missing ClientConfig an UnexpectedResponse.
struct EndPointResponse {
  std::optional<std::string> URL;
  std::optional<EndpointClientConfig> ClientConfig;
};
struct EndpointBaseResponse {
  std::int32_t code = 0;
  std::string msg;
  std::optional<EndPointResponse> data;
};
struct EndpointRequest {
  std::string AppID;
  std::string AppSecret;
};

}  // namespace zub::feishu

namespace zub::json {
template <>
struct Describe<feishu::EndpointClientConfig> {
  static constexpr std::string_view name = "ClientConfig";
  static constexpr auto fields = std::make_tuple(field("PingInterval", &feishu::EndpointClientConfig::PingInterval));
};
template <>
struct Describe<feishu::EndPointResponse> {
  static constexpr std::string_view name = "EndPointResponse";
  static constexpr auto fields = std::make_tuple(field("URL", &feishu::EndPointResponse::URL),
                                                 field("ClientConfig", &feishu::EndPointResponse::ClientConfig));
};
template <>
struct Describe<feishu::EndpointBaseResponse> {
  static constexpr std::string_view name = "BaseResponse";
  static constexpr auto fields = std::make_tuple(field("code", &feishu::EndpointBaseResponse::code),
                                                 field("msg", &feishu::EndpointBaseResponse::msg),
                                                 field("data", &feishu::EndpointBaseResponse::data));
};
template <>
struct Describe<feishu::EndpointRequest> {
  static constexpr std::string_view name = "EndpointRequest";
  static constexpr auto fields = std::make_tuple(field("AppID", &feishu::EndpointRequest::AppID),
                                                 field("AppSecret", &feishu::EndpointRequest::AppSecret));
};
}  // namespace zub::json

namespace zub::feishu {

namespace ws_client_impl {

constexpr const char* kTarget = "zub::feishu::sdk::ws_client";

// The text ends up in the error of handle_event. With no default label, compilers can warn when an
// enumerator is added but not handled; the "?" is reached only by a value outside the enumerators.
const char* state_name(WebSocketStateMachine::State s) {
  switch (s) {
    case WebSocketStateMachine::State::Initial:
      return "Initial";
    case WebSocketStateMachine::State::Connecting:
      return "Connecting";
    case WebSocketStateMachine::State::Connected:
      return "Connected";
    case WebSocketStateMachine::State::Disconnecting:
      return "Disconnecting";
    case WebSocketStateMachine::State::Disconnected:
      return "Disconnected";
    case WebSocketStateMachine::State::Error:
      return "Error";
  }
  return "?";
}

const char* event_name(WebSocketStateMachine::Event e) {
  switch (e) {
    case WebSocketStateMachine::Event::StartConnection:
      return "StartConnection";
    case WebSocketStateMachine::Event::ConnectionEstablished:
      return "ConnectionEstablished";
    case WebSocketStateMachine::Event::DataReceived:
      return "DataReceived";
    case WebSocketStateMachine::Event::RequestDisconnect:
      return "RequestDisconnect";
    case WebSocketStateMachine::Event::ConnectionClosed:
      return "ConnectionClosed";
    case WebSocketStateMachine::Event::ErrorOccurred:
      return "ErrorOccurred";
  }
  return "?";
}

// For kinds whose text is in detail. ServerError and ClientError are built with coded() instead,
// because to_string prints code and message for those two and ignores detail.
WsClientError error_of(WsClientError::Kind kind, std::string detail = {}) {
  WsClientError e;
  e.kind = kind;
  e.detail = std::move(detail);
  return e;
}

WsClientError coded(WsClientError::Kind kind, std::int32_t code, std::string message) {
  WsClientError e;
  e.kind = kind;
  e.code = code;
  e.message = std::move(message);
  return e;
}

// The last "service_id" of the URL's form-encoded query as a signed 32-bit number.
std::optional<std::int32_t> service_id_of(const boost::urls::url_view& url) {
  std::optional<std::string> last;
  for (auto param : url.params()) {
    // Each hit overwrites the one before, and a parameter without "=" counts as empty. So
    // "service_id=7&service_id" ends as an empty value and is refused, although the first one was
    // a number.
    if (param.key == "service_id") last = param.has_value ? std::string(param.value) : std::string();
  }
  if (!last || last->empty()) return std::nullopt;
  std::string_view text = *last;
  // from_chars accepts a leading minus but no plus, so the plus is taken off by hand: a decoded
  // "+12" gives 12.
  if (text.front() == '+') text.remove_prefix(1);
  std::int32_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be used up, so "12a" is refused, as is 2147483648, which does not fit 32
  // bits. A lone "+" leaves nothing to parse and is refused too.
  if (ec != std::errc() || ptr != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

}  // namespace ws_client_impl

std::string WsClientError::to_string() const {
  switch (kind) {
    case Kind::UnexpectedResponse:
      return "unexpected response";
    case Kind::RequestError:
      return "Request error: " + detail;
    case Kind::UrlParseError:
      return "Url parse error: " + detail;
    case Kind::ServerError:
      return "Server error: " + std::to_string(code) + ", " + message;
    case Kind::ClientError:
      return "Client error: " + std::to_string(code) + ", " + message;
    case Kind::ConnectionClosed:
      return "connection closed";
    case Kind::WebSocketError:
      return "WebSocket error: " + detail;
    case Kind::DecodeError:
      return "Frame decode error: " + detail;
  }
  return detail;
}

// Adds what to_string leaves out for ConnectionClosed and UnexpectedResponse, namely the close
// frame and detail. A close frame takes precedence over detail; with neither, the text is that of
// to_string.
std::string describe_connection_end(const WsClientError& e) {
  if (e.kind == WsClientError::Kind::ConnectionClosed && e.close_frame)
    return "closed by the platform: code " + std::to_string(e.close_frame->code) + ", reason " +
           json::debug_quote(e.close_frame->reason);
  if (e.kind == WsClientError::Kind::ConnectionClosed && !e.detail.empty()) return e.detail;
  if (e.kind == WsClientError::Kind::UnexpectedResponse && !e.detail.empty()) return "unexpected response: " + e.detail;
  return e.to_string();
}

// A connection that ended without a close frame is not orderly, even though its kind is
// ConnectionClosed.
bool is_orderly_end(const WsClientError& e) {
  return e.kind == WsClientError::Kind::ConnectionClosed && e.close_frame &&
         (e.close_frame->code == 1000 || e.close_frame->code == 1001);
}

Expected<void, std::string> WebSocketStateMachine::handle_event(Event event, std::optional<http::WsCloseFrame> close,
                                                                std::string error_message) {
  using S = State;
  using E = Event;
  // Tested before the table of pairs because an error is accepted in every state. No pair below
  // starts from Error, so after it only another error is accepted until reset() is called.
  if (event == E::ErrorOccurred) {
    state_ = S::Error;
    message_ = std::move(error_message);
    return {};
  }
  // DataReceived in Connected leads back to Connected; it is listed so that handle_frame can use
  // the event as a test of whether data is allowed now.
  if (state_ == S::Initial && event == E::StartConnection)
    state_ = S::Connecting;
  else if (state_ == S::Connecting && event == E::ConnectionEstablished)
    state_ = S::Connected;
  else if (state_ == S::Connected && event == E::DataReceived)
    state_ = S::Connected;
  else if (state_ == S::Connected && event == E::RequestDisconnect)
    state_ = S::Disconnecting;
  else if ((state_ == S::Connected || state_ == S::Disconnecting) && event == E::ConnectionClosed) {
    state_ = S::Disconnected;
    // Stored only when the close is accepted; a refused ConnectionClosed leaves the earlier
    // reason_ in place.
    reason_ = std::move(close);
  } else {
    return unexpected(std::string("Invalid state transition from ") + ws_client_impl::state_name(state_) +
                      " with event " + ws_client_impl::event_name(event));
  }
  return {};
}

Expected<Endpoint, WsClientError> discover_endpoint(const ConfigInner& config) {
  using K = WsClientError::Kind;
  using ws_client_impl::coded;
  using ws_client_impl::error_of;
  http::ClientRequest req;
  req.method = "POST";
  req.url = config.base_url + "/callback/ws/endpoint";
  req.headers.emplace_back("locale", "zh");
  req.headers.emplace_back("Content-Type", "application/json");
  req.body = json::encode(EndpointRequest{config.app_id, config.app_secret});
  auto reply = config.http_client->send(req);
  if (!reply) return unexpected(error_of(K::RequestError, reply.error()));
  auto decoded = json::decode<EndpointBaseResponse>(reply->body);
  if (!decoded) return unexpected(error_of(K::RequestError, "error decoding response body"));
  // The code is judged before data is looked at, so a refusal that carries no data still reports
  // its own code and message. These two codes give ServerError, every other non-zero code
  // ClientError.
  if (decoded->code == 1 || decoded->code == 1000040343)
    return unexpected(coded(K::ServerError, decoded->code, decoded->msg));
  if (decoded->code != 0) return unexpected(coded(K::ClientError, decoded->code, decoded->msg));
  if (!decoded->data) return unexpected(error_of(K::UnexpectedResponse));
  const auto& data = *decoded->data;
  // The code is 0 at this point, so 500 and the text are made up here and do not come from the
  // reply.
  if (!data.URL || data.URL->empty()) return unexpected(coded(K::ServerError, 500, "No available endpoint"));
  if (!data.ClientConfig) return unexpected(error_of(K::UnexpectedResponse));
  // The result is a view into the characters of data.URL, so decoded has to live until
  // service_id_of has read the query. A relative URL ends here as UrlParseError.
  auto url = boost::urls::parse_absolute_uri(*data.URL);
  if (!url) return unexpected(error_of(K::UrlParseError, url.error().message()));
  auto service = ws_client_impl::service_id_of(*url);
  if (!service) return unexpected(error_of(K::UnexpectedResponse));
  return Endpoint{*data.URL, *service, data.ClientConfig->PingInterval};
}

// Both arguments are kept as references and must outlive the client. In open() the client is a
// local, and even the defaulted options last until the full expression that contains the call has
// ended.
LarkWsClient::LarkWsClient(const EventDispatcherHandler& dispatcher, const LongConnectionOptions& options)
    : dispatcher_(dispatcher), options_(options), fragments_(10, options.clock), dropped_(64, options.clock) {}

bool LarkWsClient::first_drop(const std::string& message_id) {
  // Looked up before set_for below, which would otherwise make every message seem already dropped.
  const bool first = !dropped_.get(message_id);
  // Each further part keeps the memory alive, so a slow stream of parts is still one line.
  dropped_.set_for(message_id, true, options_.fragment_ttl);
  return first;
}

// Parts may come in any order: with sum 3 and seq 0, 2, 1 the first call makes three slots, the
// second fills the last, and the third returns slots 0, 1 and 2 joined. The first part fixes the
// number of slots; while the entry lives, the sum of later parts is not used.
std::optional<std::string> LarkWsClient::combine(const std::string& message_id, std::uint64_t sum, std::uint64_t seq,
                                                 std::string fragment) {
  auto stored = fragments_.get(message_id);
  std::vector<std::string> slots;
  if (!stored) {
    // Checked before the resize, so a huge sum in a frame header never turns into a huge
    // allocation.
    if (sum > options_.max_fragments) {
      if (first_drop(message_id))
        ZLOG_WARN(ws_client_impl::kTarget, "Dropping message {}: {} fragments is more than {}", message_id, sum,
                  options_.max_fragments);
      return std::nullopt;
    }
    if (seq >= sum) return std::nullopt;
    slots.resize(sum);
  } else {
    slots = std::move(*stored);
    // Compared with the stored slots and not with this frame's sum, because seq indexes that
    // vector just below.
    if (seq >= slots.size()) return std::nullopt;
  }
  // A part sent twice overwrites its slot, so its bytes count once in the total.
  slots[seq] = std::move(fragment);
  std::size_t total = 0;
  bool complete = true;
  for (const auto& s : slots) {
    total += s.size();
    // An empty slot stands for a part that has not come yet.
    if (s.empty()) complete = false;
  }
  // Runs on incomplete messages too, so an oversized one is dropped as soon as the parts so far
  // pass the limit. A total equal to the limit is still accepted.
  if (total > options_.max_message_bytes) {
    if (first_drop(message_id))
      ZLOG_WARN(ws_client_impl::kTarget, "Dropping message {}: its fragments exceed {} bytes", message_id,
                options_.max_message_bytes);
    fragments_.remove(message_id);
    return std::nullopt;
  }
  if (!complete) {
    // Each new part starts the time to live again, so it bounds the gap between parts and not the
    // whole transfer.
    fragments_.set_for(message_id, std::move(slots), options_.fragment_ttl);
    return std::nullopt;
  }
  // As the complete entry is kept, a part sent again within its time to live returns the whole
  // payload once more, and handle_frame dispatches it again.
  std::string whole;
  whole.reserve(total);
  for (const auto& s : slots) whole += s;
  // Stored back unchanged: the entry stays until its time to live runs out.
  fragments_.set_for(message_id, std::move(slots), options_.fragment_ttl);
  return whole;
}

std::optional<Frame> LarkWsClient::handle_frame(Frame frame) {
  if (!state_.handle_event(WebSocketStateMachine::Event::DataReceived) ||
      state_.state() != WebSocketStateMachine::State::Connected)
    return std::nullopt;
  std::uint64_t sum = parse_header_number(frame_header(frame, "sum"), 1);
  std::uint64_t seq = parse_header_number(frame_header(frame, "seq"), 0);
  std::string message_id(frame_header(frame, "message_id"));
  // Tested before either use of the payload below, since dereferencing an empty optional is
  // undefined.
  if (!frame.payload) {
    ZLOG_ERROR(ws_client_impl::kTarget, "Frame payload is empty");
    return std::nullopt;
  }
  if (sum > 1) {
    auto whole = combine(message_id, sum, seq, std::move(*frame.payload));
    if (!whole) return std::nullopt;
    frame.payload = std::move(*whole);
  }
  // For a split message these are the headers of the part that completed it, and the
  // acknowledgement is built from that same frame. Earlier parts get none.
  std::string_view type = frame_header(frame, "type");
  ZLOG_DEBUG(ws_client_impl::kTarget, "Received data frame - type: {}, message_id: {}, trace_id: {}", type, message_id,
             frame_header(frame, "trace_id"));
  if (type != "event") return std::nullopt;
  auto started = std::chrono::steady_clock::now();
  auto result = dispatcher_.do_without_validation(std::move(*frame.payload));
  // Stays empty when the handler fails. The frame is still passed to build_ack_frame, so a failed
  // event gets a reply as well, only without a duration.
  std::optional<std::uint64_t> millis;
  if (result) {
    millis = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
  } else {
    ZLOG_ERROR(ws_client_impl::kTarget, "Failed to handle event: {}", json::debug_quote(result.error()));
  }
  return build_ack_frame(std::move(frame), millis);
}

Expected<void, WsClientError> LarkWsClient::open(const SharedConfig& config, const EventDispatcherHandler& dispatcher,
                                                 const LongConnectionOptions& options) {
  // A failed lookup returns here, before on_connected or on_ended could be called.
  ZUB_ASSIGN_OR_RETURN(auto endpoint, discover_endpoint(*config));

  LarkWsClient client(dispatcher, options);
  (void)client.state_.handle_event(WebSocketStateMachine::Event::StartConnection);
  http::WsClientOptions ws_options;
  ws_options.tls = config->http_client->options().tls;
  // Leaves 64 KiB beyond the payload limit for what a frame holds besides its payload. With the
  // default limit that is 16777216 + 65536 = 16842752 bytes.
  ws_options.max_message = options.max_message_bytes + 64 * 1024;
  auto ws = http::WsConnection::connect(endpoint.url, ws_options);
  if (!ws) return unexpected(ws_client_impl::error_of(WsClientError::Kind::WebSocketError, ws.error()));
  // The query of the URL carries the connection's credentials: it is not logged.
  ZLOG_INFO(ws_client_impl::kTarget, "connected to {}", endpoint.url.substr(0, endpoint.url.find('?')));
  (void)client.state_.handle_event(WebSocketStateMachine::Event::ConnectionEstablished);
  // Runs on this thread before the loop starts, so a slow callback delays the first read.
  if (options.on_connected) options.on_connected();

  auto ended = client_loop(
      **ws, endpoint.service_id, endpoint.ping_interval,
      [&client](Frame f) { return client.handle_frame(std::move(f)); }, options);
  // Empty when the stop flag ended the loop. Otherwise the cause reaches the caller through
  // on_ended alone, as the return value is the same for every end after a successful connect.
  if (ended) {
    ZLOG_DEBUG(ws_client_impl::kTarget, "long connection ended: {}", describe_connection_end(*ended));
    if (options.on_ended) options.on_ended(*ended);
  }
  return {};
}

}  // namespace zub::feishu
