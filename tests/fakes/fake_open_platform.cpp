// fake_open_platform: a stand-in for the chat platform's open API, for tests of the
// open-platform client. One process on 127.0.0.1:
//   - plain HTTP + WebSocket on --port (0: a free one), printed as "plain <port>";
//   - with --tls-port, --cert and --key: TLS on that port, printed as "tls <port>"; each TLS
//     connection is decrypted and passed on to the plain port.
// Endpoints the client calls:
//   POST /open-apis/auth/v3/tenant_access_token/internal  {"app_id","app_secret"}
//   POST /callback/ws/endpoint                             {"AppID","AppSecret"}, header locale
//   GET  /ws?device_id=..&service_id=..                    the long connection (binary frames)
//   GET  /open-apis/bot/v3/info, POST /open-apis/im/v1/messages, POST .../messages/{id}/reply,
//   POST .../messages/{id}/reactions, DELETE .../messages/{id}/reactions/{rid}: see "road in" below
// Control API (JSON):
//   POST /_fake/apps    {app_id, app_secret}
//   POST /_fake/switch  {name, value}: token_reply=short, token_status=400, token_expire=<n>,
//        slow_path=<path> with slow_ms=<ms> (requests to that path are answered that much later;
//        with slow_app=<app_id> only that application's),
//        endpoint=<rung> (code1 server_error client_error no_data null_data no_url empty_url
//        no_client_config bad_url no_service_id bad_service_id array status500),
//        ping_interval=<s>, service_id=<n>, ws_ping_ms=<ms> (WebSocket Pings to clients; 0 none),
//        reject_ws=1 (refuse upgrades with 503), poll_app=<app_id> (the application a finished
//        registration gets, with the secret "sec_<app_id>"; default cli_new with sec_new),
//        close_after_reply=1 (a request is answered as one on a kept connection, then the
//        connection is closed: a server that ends its idle connections), close_after_reply=<a>-<b>
//        (the same after a number of open-API answers drawn from a to b for each connection),
//        close_how=fin | notify | notify_fin | header | http10 (how such an answer ends its
//        connection: the TCP end, without a TLS close_notify (default); over TLS a close_notify in
//        the answer's segment with the TCP connection kept open until the client ends it, or the
//        close_notify and the TCP end together; the answer saying "Connection: close"; the answer
//        in HTTP/1.0 without keep-alive), reset_mid_reply=<n> (every n-th open-API answer is cut
//        half-way by a TCP reset, over TLS too, after the request was served; each is recorded in
//        "resets" {method, target}), drop_requests=<n> (the next n requests to the open API are
//        read and their connection closed without an answer; each is recorded in "dropped"
//        {method, target}),
//        hang_app=<app_id> with hang_app_ms=<ms> (default 10 minutes): every open-API call of that
//        application (token, bot information, messages, reactions; not the long connection's
//        endpoint) is answered that much later, each recorded in "app_hangs" {app_id, target}
//   POST /_fake/events  {app_id?, payload | text, chat_type, chat_id, sender_open_id,
//        fragments (n), order ([i...]), type ("event"), method (1), no_payload}
//        -> {"message_id": ...}; sent to every open connection of the app; with "repeat": n (and a
//        text), n events at once, texts "<i>:<text>" -> {"event_message_ids": [...]}
//   POST /_fake/ws      {action: close | close_empty | close_hold | text | garbage | tcp_drop | pong | stop_pings
//        | bad_length | rsv1 | stray_continuation | bad_opcode}
//        (close_hold: a Close frame (1000, "bye") written straight to the socket, which then stays
//        open without being read or closed, as a platform that never ends the TCP connection; the
//        last four write a frame that breaks the WebSocket protocol the same way: a 64-bit length
//        of 2^62, RSV1 set without an extension, a continuation without a start, opcode 3)
//   GET  /_fake/log?kind=requests|acks|pings|pongs|tokens|endpoints|connections|disconnections
//        |http_connections (connections: {app_id, service_id, tls, open_before}; http_connections:
//        {tls} for each connection whose first request is to the open API, not the control API)
//   GET  /_fake/wait?kind=..&count=N&timeout_ms=T   -> {"count": n} once n >= N or at time-out
//   GET  /_fake/connections -> {"open": n, "total": m}
// Frames use a small encoder/decoder of its own. Single-threaded; all state lives on one thread.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <deque>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using json = nlohmann::ordered_json;
using asio::awaitable;
using asio::use_awaitable;

namespace {

// ---- frames -------------------------------------------------------------------------------

struct FFrame {
  std::uint64_t seq_id = 0, log_id = 0;
  std::int64_t service = 0, method = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> payload_encoding, payload_type, payload, log_id_new;
};

void varint(std::string& out, std::uint64_t v) {
  do {
    unsigned char b = v & 0x7F;
    v >>= 7;
    out += static_cast<char>(v ? (b | 0x80) : b);
  } while (v);
}

void bytes_field(std::string& out, int field, const std::string& b) {
  varint(out, static_cast<std::uint64_t>(field) << 3 | 2);
  varint(out, b.size());
  out += b;
}

std::string encode(const FFrame& f) {
  std::string out;
  varint(out, 1 << 3);
  varint(out, f.seq_id);
  varint(out, 2 << 3);
  varint(out, f.log_id);
  varint(out, 3 << 3);
  varint(out, static_cast<std::uint64_t>(f.service));
  varint(out, 4 << 3);
  varint(out, static_cast<std::uint64_t>(f.method));
  for (const auto& [k, v] : f.headers) {
    std::string h;
    bytes_field(h, 1, k);
    bytes_field(h, 2, v);
    bytes_field(out, 5, h);
  }
  if (f.payload_encoding) bytes_field(out, 6, *f.payload_encoding);
  if (f.payload_type) bytes_field(out, 7, *f.payload_type);
  if (f.payload) bytes_field(out, 8, *f.payload);
  if (f.log_id_new) bytes_field(out, 9, *f.log_id_new);
  return out;
}

bool read_varint(const std::string& b, std::size_t& i, std::uint64_t& v) {
  v = 0;
  for (int s = 0; s < 70 && i < b.size(); s += 7) {
    auto c = static_cast<unsigned char>(b[i++]);
    v |= static_cast<std::uint64_t>(c & 0x7F) << s;
    if (!(c & 0x80)) return true;
  }
  return false;
}

bool read_bytes(const std::string& b, std::size_t& i, std::string& out) {
  std::uint64_t n;
  if (!read_varint(b, i, n) || n > b.size() - i) return false;
  out = b.substr(i, n);
  i += n;
  return true;
}

std::optional<FFrame> decode(const std::string& b) {
  FFrame f;
  std::size_t i = 0;
  while (i < b.size()) {
    std::uint64_t key, v;
    if (!read_varint(b, i, key)) return std::nullopt;
    int field = static_cast<int>(key >> 3), wire = static_cast<int>(key & 7);
    if (wire == 0) {
      if (!read_varint(b, i, v)) return std::nullopt;
      if (field == 1) f.seq_id = v;
      if (field == 2) f.log_id = v;
      if (field == 3) f.service = static_cast<std::int32_t>(v);
      if (field == 4) f.method = static_cast<std::int32_t>(v);
    } else if (wire == 2) {
      std::string s;
      if (!read_bytes(b, i, s)) return std::nullopt;
      if (field == 5) {
        std::pair<std::string, std::string> h;
        std::size_t j = 0;
        while (j < s.size()) {
          std::uint64_t hk;
          std::string hv;
          if (!read_varint(s, j, hk) || !read_bytes(s, j, hv)) return std::nullopt;
          ((hk >> 3) == 1 ? h.first : h.second) = hv;
        }
        f.headers.push_back(h);
      }
      if (field == 6) f.payload_encoding = s;
      if (field == 7) f.payload_type = s;
      if (field == 8) f.payload = s;
      if (field == 9) f.log_id_new = s;
    } else {
      return std::nullopt;
    }
  }
  return f;
}

std::string hex(const std::string& b) {
  static const char* d = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : b) {
    if (!out.empty()) out += ' ';
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

json frame_json(const FFrame& f, const std::string& bytes) {
  json headers = json::array();
  for (const auto& [k, v] : f.headers) headers.push_back(json::array({k, v}));
  json j{
      {"seq_id", f.seq_id}, {"log_id", f.log_id}, {"service", f.service}, {"method", f.method}, {"headers", headers}};
  j["payload"] = f.payload ? json(*f.payload) : json(nullptr);
  j["log_id_new"] = f.log_id_new ? json(*f.log_id_new) : json(nullptr);
  j["hex"] = hex(bytes);
  return j;
}

// ---- state --------------------------------------------------------------------------------

struct Out {
  enum Kind { binary, text, ping, pong, close, close_empty, close_hold, raw_hold, drop } kind;
  std::string data;
};

struct Session {
  std::uint64_t id = 0;
  std::string app_id;
  std::int64_t service = 1;
  std::deque<Out> queue;
  bool writing = false;
  bool pinging = true;
  bool closed = false;
  std::function<void()> kick;  // starts the writer
};

// A TLS connection passed on to the plain port, and how the open API ends it when it does so
// with a close_notify (close_how).
struct Relay {
  std::shared_ptr<asio::ssl::stream<tcp::socket>> tls;
  std::shared_ptr<tcp::socket> plain;
  std::uint16_t port = 0;  // the plain connection's local port
  std::string ending;      // "notify" or "notify_fin" once the open API ended the connection so
};

struct State {
  asio::io_context* io = nullptr;
  std::uint16_t plain_port = 0, tls_port = 0;
  std::map<std::string, std::string> apps;  // app_id -> secret
  std::map<std::string, std::string> switches;
  std::map<std::string, std::string> devices;              // device_id -> app_id
  std::set<std::uint16_t> tls_sources;                     // local ports of the TLS relay's connections
  std::map<std::uint16_t, std::shared_ptr<Relay>> relays;  // the same, while they are open
  std::uint64_t open_api_answers = 0;
  std::map<std::uint64_t, std::shared_ptr<Session>> sessions;
  std::uint64_t next_session = 0, next_id = 0, seq = 1000, total_connections = 0;
  std::map<std::string, json> logs;  // kind -> array
  std::vector<int> held_sockets;     // descriptors kept open after close_hold

  std::string sw(const std::string& name, const std::string& fallback = "") const {
    auto it = switches.find(name);
    return it == switches.end() ? fallback : it->second;
  }
  void log(const std::string& kind, json entry) {
    auto& l = logs[kind];
    if (!l.is_array()) l = json::array();
    entry["t_ms"] =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    l.push_back(std::move(entry));
  }
  std::size_t count(const std::string& kind) {
    auto it = logs.find(kind);
    return it == logs.end() || !it->second.is_array() ? 0 : it->second.size();
  }
};

State g;

void enqueue(const std::shared_ptr<Session>& s, Out out) {
  if (s->closed) return;
  s->queue.push_back(std::move(out));
  // Marked here, not when the writer starts: a second enqueue before that would start another.
  if (!s->writing && s->kick) {
    s->writing = true;
    s->kick();
  }
}

// ---- HTTP ---------------------------------------------------------------------------------

using Request = bhttp::request<bhttp::string_body>;
using Response = bhttp::response<bhttp::string_body>;

Response reply(int status, const json& body) {
  Response res{static_cast<bhttp::status>(status), 11};
  res.set(bhttp::field::content_type, "application/json");
  res.body() = body.dump();
  res.prepare_payload();
  return res;
}

Response reply_text(int status, std::string body) {
  Response res{static_cast<bhttp::status>(status), 11};
  res.set(bhttp::field::content_type, "application/json");
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

std::map<std::string, std::string> query_of(const std::string& target) {
  std::map<std::string, std::string> out;
  auto q = target.find('?');
  if (q == std::string::npos) return out;
  std::string rest = target.substr(q + 1);
  std::size_t start = 0;
  while (start <= rest.size()) {
    auto amp = rest.find('&', start);
    if (amp == std::string::npos) amp = rest.size();
    std::string pair = rest.substr(start, amp - start);
    auto eq = pair.find('=');
    if (!pair.empty()) out[pair.substr(0, eq)] = eq == std::string::npos ? "" : pair.substr(eq + 1);
    start = amp + 1;
  }
  return out;
}

std::string keys_of(const json& j) {
  std::string out;
  if (!j.is_object()) return out;
  for (auto it = j.begin(); it != j.end(); ++it) out += (out.empty() ? "" : ",") + it.key();
  return out;
}

Response token(const Request& req) {
  json body = json::parse(req.body(), nullptr, false);
  std::string app = body.is_object() ? body.value("app_id", "") : "";
  g.log("tokens",
        json{{"app_id", app}, {"keys", keys_of(body)}, {"authorization", req.count(bhttp::field::authorization) > 0}});
  int status = std::stoi(g.sw("token_status", "200"));
  if (g.sw("token_reply") == "short") return reply(status, json{{"code", 99991663}, {"msg", "x"}});
  auto it = g.apps.find(app);
  if (it == g.apps.end() || !body.is_object() || body.value("app_secret", "") != it->second)
    return reply(status,
                 json{{"code", 10014}, {"msg", "app secret invalid"}, {"tenant_access_token", ""}, {"expire", 0}});
  return reply(status, json{{"code", 0},
                            {"msg", "ok"},
                            {"tenant_access_token", "t-fake-" + app + "-" + std::to_string(++g.next_id)},
                            {"expire", std::stoi(g.sw("token_expire", "7200"))}});
}

Response endpoint(const Request& req, bool via_tls) {
  json body = json::parse(req.body(), nullptr, false);
  std::string app = body.is_object() ? body.value("AppID", "") : "";
  g.log("endpoints", json{{"app_id", app},
                          {"keys", keys_of(body)},
                          {"locale", req.count("locale") ? std::string(req["locale"]) : std::string()},
                          {"authorization", req.count(bhttp::field::authorization) > 0}});
  auto it = g.apps.find(app);
  if (it == g.apps.end() || body.value("AppSecret", "") != it->second)
    return reply(200, json{{"code", 1000040343}, {"msg", "app secret invalid"}});
  std::string rung = g.sw("endpoint");
  std::string device = "dev-" + std::to_string(++g.next_id);
  g.devices[device] = app;
  std::string sid = g.sw("service_id", "1");
  std::string base =
      via_tls ? "wss://localhost:" + std::to_string(g.tls_port) : "ws://127.0.0.1:" + std::to_string(g.plain_port);
  std::string url = base + "/ws?device_id=" + device + "&service_id=" + sid;
  json config{{"PingInterval", std::stoi(g.sw("ping_interval", "120"))},
              {"ReconnectCount", -1},
              {"ReconnectInterval", 120},
              {"ReconnectNonce", 30}};
  json data{{"URL", url}, {"ClientConfig", config}};
  if (rung == "code1") return reply(200, json{{"code", 1}, {"msg", "system busy"}});
  if (rung == "server_error") return reply(200, json{{"code", 1000040343}, {"msg", "bad"}});
  if (rung == "client_error") return reply(200, json{{"code", 99}, {"msg", "forbidden"}});
  if (rung == "no_data") return reply(200, json{{"code", 0}, {"msg", "ok"}});
  if (rung == "null_data") return reply(200, json{{"code", 0}, {"msg", "ok"}, {"data", nullptr}});
  if (rung == "no_url") data.erase("URL");
  if (rung == "empty_url") data["URL"] = "";
  if (rung == "no_client_config") data.erase("ClientConfig");
  if (rung == "bad_url") data["URL"] = "::bad";
  if (rung == "no_service_id") data["URL"] = base + "/ws?device_id=" + device;
  if (rung == "bad_service_id") data["URL"] = base + "/ws?device_id=" + device + "&service_id=abc";
  if (rung == "array") return reply_text(200, "[]");
  int status = rung == "status500" ? 500 : 200;
  return reply(status, json{{"code", 0}, {"msg", "ok"}, {"data", data}});
}

std::string uuid_like() {
  static std::mt19937_64 rng(std::random_device{}());
  char buf[40];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(rng()));
  return buf;
}

Response inject_one_event(const json& b);

// One event, or with "repeat": n, n events at once whose texts are "<i>:" and the text (i from 0),
// answered with their message ids.
Response inject_event(const Request& req) {
  json b = json::parse(req.body(), nullptr, false);
  if (!b.is_object()) return reply(400, json{{"error", "body"}});
  if (!b.contains("repeat")) return inject_one_event(b);
  const std::size_t n = b.value("repeat", 0);
  const std::string text = b.value("text", "hello");
  json ids = json::array();
  for (std::size_t i = 0; i < n; ++i) {
    json one = b;
    one.erase("repeat");
    one["text"] = std::to_string(i) + ":" + text;
    auto answer = json::parse(inject_one_event(one).body());
    ids.push_back(answer["event_message_id"]);
  }
  return reply(200, json{{"event_message_ids", ids}});
}

Response inject_one_event(const json& b) {
  std::string payload;
  std::string event_message_id = "om_" + std::to_string(++g.next_id);
  if (b.contains("payload")) {
    payload = b["payload"].get<std::string>();
  } else {
    json content{{"text", b.value("text", "hello")}};
    json message{{"message_id", event_message_id},
                 {"create_time", "1714550400000"},
                 {"update_time", "1714550400000"},
                 {"chat_id", b.value("chat_id", "oc_p2p")},
                 {"chat_type", b.value("chat_type", "p2p")},
                 {"message_type", "text"},
                 {"content", content.dump()}};
    json event{{"schema", "2.0"},
               {"header",
                {{"event_id", "ev_" + std::to_string(g.next_id)},
                 {"event_type", "im.message.receive_v1"},
                 {"create_time", "1714550400000"},
                 {"token", ""},
                 {"app_id", b.value("app_id", "")},
                 {"tenant_key", "tk_fake"}}},
               {"event",
                {{"sender",
                  {{"sender_id", {{"open_id", b.value("sender_open_id", "ou_owner")}}},
                   {"sender_type", "user"},
                   {"tenant_key", "tk_fake"}}},
                 {"message", message}}}};
    payload = event.dump();
  }
  std::size_t n = b.value("fragments", 1);
  std::vector<std::size_t> order;
  if (b.contains("order"))
    order = b["order"].get<std::vector<std::size_t>>();
  else
    for (std::size_t i = 0; i < n; ++i) order.push_back(i);
  std::string frame_message_id = uuid_like();
  std::vector<std::string> frames;
  for (std::size_t k : order) {
    FFrame f;
    f.seq_id = ++g.seq;
    f.log_id = g.seq * 7 + 3;
    f.method = b.value("method", 1);
    f.headers = {{"type", b.value("type", "event")},
                 {"message_id", frame_message_id},
                 {"sum", std::to_string(n)},
                 {"seq", std::to_string(k)},
                 {"trace_id", uuid_like()}};
    std::size_t size = (payload.size() + n - 1) / n;
    std::size_t from = std::min(payload.size(), k * size);
    if (!b.value("no_payload", false)) f.payload = payload.substr(from, std::min(size, payload.size() - from));
    f.log_id_new = "lid-" + std::to_string(g.seq);
    frames.push_back(encode(f));
  }
  std::string app = b.value("app_id", "");
  int sent = 0;
  for (auto& [id, s] : g.sessions) {
    if (!app.empty() && s->app_id != app) continue;
    for (const auto& fr : frames) {
      // The service id of the connection.
      auto f = decode(fr);
      f->service = s->service;
      enqueue(s, Out{Out::binary, encode(*f)});
    }
    ++sent;
  }
  return reply(200,
               json{{"message_id", frame_message_id}, {"event_message_id", event_message_id}, {"connections", sent}});
}

// Server frames (unmasked) that break the WebSocket protocol; none for another action.
std::optional<std::string> broken_frame(const std::string& action) {
  if (action == "bad_length")  // binary, FIN, a 64-bit length of 2^62
    return std::string("\x82\x7F\x40\x00\x00\x00\x00\x00\x00\x00", 10);
  if (action == "rsv1") return std::string("\xC2\x01x", 3);                // RSV1 without an extension
  if (action == "stray_continuation") return std::string("\x80\x01x", 3);  // no message to continue
  if (action == "bad_opcode") return std::string("\x83\x01x", 3);          // a reserved data opcode
  return std::nullopt;
}

Response ws_action(const Request& req) {
  json b = json::parse(req.body(), nullptr, false);
  std::string action = b.is_object() ? b.value("action", "") : "";
  for (auto& [id, s] : g.sessions) {
    if (action == "close")
      enqueue(s, Out{Out::close, "bye"});
    else if (action == "close_empty")
      enqueue(s, Out{Out::close_empty, ""});
    else if (action == "close_hold")
      enqueue(s, Out{Out::close_hold, "bye"});
    else if (action == "text")
      enqueue(s, Out{Out::text, "hello"});
    else if (action == "garbage")
      enqueue(s, Out{Out::binary, std::string("\x0F", 1)});
    else if (action == "tcp_drop")
      enqueue(s, Out{Out::drop, ""});
    else if (action == "pong")
      enqueue(s, Out{Out::pong, "unasked"});
    else if (action == "stop_pings")
      s->pinging = false;
    else if (auto raw = broken_frame(action))
      enqueue(s, Out{Out::raw_hold, *raw});
    else
      return reply(400, json{{"error", "unknown action"}});
  }
  return reply(200, json{{"ok", true}});
}

awaitable<Response> control(const Request& req) {
  std::string target(req.target());
  std::string path = target.substr(0, target.find('?'));
  auto q = query_of(target);
  if (path == "/_fake/apps") {
    json b = json::parse(req.body(), nullptr, false);
    g.apps[b.value("app_id", "")] = b.value("app_secret", "");
    co_return reply(200, json{{"ok", true}});
  }
  if (path == "/_fake/switch") {
    json b = json::parse(req.body(), nullptr, false);
    g.switches[b.value("name", "")] = b.value("value", "");
    co_return reply(200, json{{"ok", true}});
  }
  if (path == "/_fake/events") co_return inject_event(req);
  if (path == "/_fake/ws") co_return ws_action(req);
  if (path == "/_fake/log") {
    auto it = g.logs.find(q["kind"]);
    co_return reply(200, it == g.logs.end() ? json::array() : it->second);
  }
  if (path == "/_fake/wait") {
    std::size_t want = std::stoul(q.count("count") ? q["count"] : "1");
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::milliseconds(std::stoul(q.count("timeout_ms") ? q["timeout_ms"] : "10000"));
    asio::steady_timer timer(*g.io);
    while (g.count(q["kind"]) < want && std::chrono::steady_clock::now() < deadline) {
      timer.expires_after(std::chrono::milliseconds(10));
      co_await timer.async_wait(use_awaitable);
    }
    co_return reply(200, json{{"count", g.count(q["kind"])}});
  }
  if (path == "/_fake/connections")
    co_return reply(200, json{{"open", g.sessions.size()}, {"total", g.total_connections}});
  co_return reply(404, json{{"error", "not found"}});
}

// ---- WebSocket ----------------------------------------------------------------------------

using Ws = websocket::stream<beast::tcp_stream>;

awaitable<void> ws_writer(std::shared_ptr<Session> s, std::shared_ptr<Ws> ws) {
  while (!s->queue.empty() && !s->closed) {
    Out out = std::move(s->queue.front());
    s->queue.pop_front();
    boost::system::error_code ec;
    switch (out.kind) {
      case Out::binary:
        ws->binary(true);
        std::tie(ec, std::ignore) = co_await ws->async_write(asio::buffer(out.data), asio::as_tuple(use_awaitable));
        break;
      case Out::text:
        ws->text(true);
        std::tie(ec, std::ignore) = co_await ws->async_write(asio::buffer(out.data), asio::as_tuple(use_awaitable));
        break;
      case Out::ping:
        std::tie(ec) = co_await ws->async_ping(websocket::ping_data(out.data.c_str()), asio::as_tuple(use_awaitable));
        break;
      case Out::pong:
        std::tie(ec) = co_await ws->async_pong(websocket::ping_data(out.data.c_str()), asio::as_tuple(use_awaitable));
        break;
      case Out::close:
        std::tie(ec) = co_await ws->async_close(
            websocket::close_reason(websocket::close_code::normal, out.data.c_str()), asio::as_tuple(use_awaitable));
        break;
      case Out::close_empty:
        std::tie(ec) = co_await ws->async_close(websocket::close_reason(), asio::as_tuple(use_awaitable));
        break;
      case Out::drop:
        beast::get_lowest_layer(*ws).socket().close(ec);
        s->closed = true;
        break;
      case Out::close_hold:
      case Out::raw_hold: {
        // close_hold: an unmasked Close frame, status 1000 and the reason; raw_hold: the bytes.
        std::string frame = out.data;
        if (out.kind == Out::close_hold) {
          frame = {static_cast<char>(0x88), static_cast<char>(2 + out.data.size()), static_cast<char>(0x03),
                   static_cast<char>(0xE8)};
          frame += out.data;
        }
        auto& socket = beast::get_lowest_layer(*ws).socket();
        std::tie(ec, std::ignore) =
            co_await asio::async_write(socket, asio::buffer(frame), asio::as_tuple(use_awaitable));
        // A second descriptor keeps the connection open once the stream's own is closed (closing
        // without shutdown sends nothing while another descriptor refers to the socket).
        g.held_sockets.push_back(::dup(socket.native_handle()));
        g.log(out.kind == Out::close_hold ? "close_holds" : "raw_holds", json{{"app_id", s->app_id}});
        socket.close(ec);
        s->closed = true;
        break;
      }
    }
    if (out.kind == Out::close || out.kind == Out::close_empty) {
      // Our closing handshake is over, answered or not: the connection ends here, so the reader
      // stops even when the stream's own teardown left the socket open.
      boost::system::error_code ignored;
      beast::get_lowest_layer(*ws).socket().close(ignored);
      s->closed = true;
    }
    if (ec) break;
  }
  s->writing = false;
}

awaitable<void> ws_pinger(std::shared_ptr<Session> s) {
  asio::steady_timer timer(*g.io);
  int n = 0;
  for (;;) {
    int ms = std::stoi(g.sw("ws_ping_ms", "20000"));
    timer.expires_after(std::chrono::milliseconds(ms > 0 ? ms : 1000));
    co_await timer.async_wait(use_awaitable);
    if (s->closed) co_return;
    if (ms > 0 && s->pinging) enqueue(s, Out{Out::ping, "fp-" + std::to_string(++n)});
  }
}

awaitable<void> run_ws(beast::tcp_stream stream, Request req, bool via_tls) {
  auto q = query_of(std::string(req.target()));
  auto s = std::make_shared<Session>();
  s->id = ++g.next_session;
  s->app_id = g.devices.count(q["device_id"]) ? g.devices[q["device_id"]] : "";
  try {
    s->service = std::stoll(q["service_id"]);
  } catch (...) {
  }
  auto ws = std::make_shared<Ws>(std::move(stream));
  beast::get_lowest_layer(*ws).expires_never();
  // A closing handshake the client never answers ends after a while, as a real server's would.
  websocket::stream_base::timeout bounds{};
  bounds.handshake_timeout = std::chrono::seconds(5);
  bounds.idle_timeout = websocket::stream_base::none();
  bounds.keep_alive_pings = false;
  ws->set_option(bounds);
  ws->control_callback([s](websocket::frame_type kind, beast::string_view payload) {
    if (kind == websocket::frame_type::pong) g.log("pongs", json{{"data", std::string(payload)}});
  });
  co_await ws->async_accept(req, use_awaitable);
  std::size_t open_before = 0;  // other open connections of the same app
  for (const auto& [id, other] : g.sessions) open_before += other->app_id == s->app_id;
  g.sessions[s->id] = s;
  ++g.total_connections;
  g.log("connections",
        json{{"app_id", s->app_id}, {"service_id", q["service_id"]}, {"tls", via_tls}, {"open_before", open_before}});
  s->kick = [s, ws] { asio::co_spawn(*g.io, ws_writer(s, ws), asio::detached); };
  asio::co_spawn(*g.io, ws_pinger(s), asio::detached);

  beast::flat_buffer buffer;
  for (;;) {
    auto [ec, n] = co_await ws->async_read(buffer, asio::as_tuple(use_awaitable));
    if (ec) break;
    std::string bytes = beast::buffers_to_string(buffer.data());
    buffer.consume(buffer.size());
    auto f = decode(bytes);
    if (!f) {
      g.log("bad_frames", json{{"hex", hex(bytes)}});
      continue;
    }
    std::string type;
    for (const auto& [k, v] : f->headers)
      if (k == "type") {
        type = v;
        break;
      }
    if (f->method == 0 && type == "ping") {
      g.log("pings", frame_json(*f, bytes));
      FFrame pong;
      pong.service = f->service;
      pong.headers = {{"type", "pong"}};
      pong.payload = json{{"PingInterval", std::stoi(g.sw("ping_interval", "120"))}, {"ReconnectCount", -1}}.dump();
      enqueue(s, Out{Out::binary, encode(pong)});
    } else if (f->method == 1) {
      g.log("acks", frame_json(*f, bytes));
    } else {
      g.log("other_frames", frame_json(*f, bytes));
    }
  }
  s->closed = true;
  g.sessions.erase(s->id);
  g.log("disconnections", json{{"app_id", s->app_id}});
}

// ---- the bots' road in: bot information, messages, replies, reactions ----------------------
// What a started bot calls besides its long connection. Every call is recorded:
//   bot_info          {app_id, authorized}
//   sent              {app_id, receive_id_type, receive_id, text, msg_type, keys, content_type, reply_to}
//   reactions         {app_id, message_id, emoji_type, reaction_id}
//   reaction_deletes  {app_id, message_id, reaction_id, known}
// A request must carry "Authorization: Bearer <a token this fake issued to a known app>", else
// 401 {"code":99991663}. Ids in paths and the query are percent-decoded before they are recorded.
// Control: POST /_fake/bot {app_id, open_id, app_name} sets the bot information of an app (default
// open id "ou_bot_<app_id>", name "Fake Bot"). Switches: bot_info=fail (500, not JSON);
// send=400json | 400text | 200code; reaction=noid | notjson | code0.0 | hang (no answer for
// reaction_hang_ms, default 10 minutes; only the app named by reaction_hang_app when that is set;
// each such call is recorded in "reaction_hangs" {target, app_id}); delete=empty.

struct BotInfo {
  std::string open_id;
  std::string app_name;
};

struct RoadIn {
  std::map<std::string, BotInfo> bots;                                   // app_id -> information
  std::map<std::string, std::pair<std::string, std::string>> reactions;  // reaction id -> (message id, app)
  std::uint64_t next_sent = 0, next_reaction = 0;
};

RoadIn road;

std::string percent_decode(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The known app whose token the request carries; "" when there is none.
std::string bearer_app(const Request& req) {
  if (!req.count(bhttp::field::authorization)) return "";
  std::string value(req[bhttp::field::authorization]);
  const std::string prefix = "Bearer t-fake-";
  if (value.rfind(prefix, 0) != 0) return "";
  std::string rest = value.substr(prefix.size());
  auto dash = rest.rfind('-');
  if (dash == std::string::npos) return "";
  std::string app = rest.substr(0, dash);
  return g.apps.count(app) ? app : "";
}

// The application a request is made for: its bearer token's, else the body's "app_id" or "AppID".
std::string app_of(const Request& req) {
  if (std::string app = bearer_app(req); !app.empty()) return app;
  json body = json::parse(req.body(), nullptr, false);
  if (!body.is_object()) return "";
  if (body.contains("app_id") && body["app_id"].is_string()) return body["app_id"].get<std::string>();
  if (body.contains("AppID") && body["AppID"].is_string()) return body["AppID"].get<std::string>();
  return "";
}

Response unauthorized() { return reply(401, json{{"code", 99991663}, {"msg", "invalid access token"}}); }

BotInfo bot_info_of(const std::string& app) {
  auto it = road.bots.find(app);
  return it != road.bots.end() ? it->second : BotInfo{"ou_bot_" + app, "Fake Bot"};
}

Response bot_info(const Request& req) {
  std::string app = bearer_app(req);
  g.log("bot_info", json{{"app_id", app}, {"authorized", !app.empty()}});
  if (app.empty()) return unauthorized();
  if (g.sw("bot_info") == "fail") return reply_text(500, "oops");
  BotInfo info = bot_info_of(app);
  return reply(200, json{{"code", 0},
                         {"msg", "ok"},
                         {"bot",
                          {{"activate_status", 2},
                           {"app_name", info.app_name},
                           {"avatar_url", ""},
                           {"ip_white_list", json::array()},
                           {"open_id", info.open_id}}}});
}

// POST /open-apis/im/v1/messages?receive_id_type=.. and POST /open-apis/im/v1/messages/{id}/reply.
Response send_message(const Request& req, const std::string& reply_to) {
  std::string app = bearer_app(req);
  json body = json::parse(req.body(), nullptr, false);
  json content = body.is_object() && body.contains("content") && body["content"].is_string()
                     ? json::parse(body["content"].get<std::string>(), nullptr, false)
                     : json();
  auto q = query_of(std::string(req.target()));
  json entry{
      {"app_id", app},
      {"receive_id_type", percent_decode(q["receive_id_type"])},
      {"receive_id", body.is_object() ? body.value("receive_id", "") : ""},
      {"text", content.is_object() ? content.value("text", "") : ""},
      {"msg_type", body.is_object() ? body.value("msg_type", "") : ""},
      {"keys", keys_of(body)},
      {"content_type", req.count(bhttp::field::content_type) ? std::string(req[bhttp::field::content_type]) : ""},
      {"reply_to", reply_to}};
  g.log("sent", entry);
  if (app.empty()) return unauthorized();
  if (!body.is_object() || !content.is_object() || (reply_to.empty() && entry["receive_id"] == ""))
    return reply(400, json{{"code", 9499}, {"msg", "Bad Request"}});
  std::string sw = g.sw("send");
  if (sw == "400json") return reply(400, json{{"code", 230002}, {"msg", "Bot/User can NOT be out of the chat."}});
  if (sw == "400text") return reply_text(400, "oops");
  if (sw == "200code") return reply(200, json{{"code", 230002}, {"msg", "Bot/User can NOT be out of the chat."}});
  return reply(200, json{{"code", 0},
                         {"msg", "success"},
                         {"data",
                          {{"message_id", "om_sent_" + std::to_string(++road.next_sent)},
                           {"chat_id", entry["receive_id"]},
                           {"msg_type", entry["msg_type"]}}}});
}

Response add_reaction(const Request& req, const std::string& message_id) {
  std::string app = bearer_app(req);
  json body = json::parse(req.body(), nullptr, false);
  std::string emoji;
  if (body.is_object() && body.contains("reaction_type") && body["reaction_type"].is_object())
    emoji = body["reaction_type"].value("emoji_type", "");
  std::string id = "rc_" + std::to_string(++road.next_reaction);
  g.log("reactions", json{{"app_id", app}, {"message_id", message_id}, {"emoji_type", emoji}, {"reaction_id", id}});
  if (app.empty()) return unauthorized();
  if (emoji.empty()) return reply(400, json{{"code", 9499}, {"msg", "Bad Request"}});
  std::string sw = g.sw("reaction");
  if (sw == "notjson") return reply_text(200, "oops");
  if (sw == "noid") return reply(200, json{{"code", 0}, {"msg", "success"}});
  if (sw == "code0.0") return reply_text(200, R"({"code":0.0,"msg":"success","data":{"reaction_id":")" + id + "\"}}");
  road.reactions[id] = {message_id, app};
  auto info = bot_info_of(app);
  return reply(200, json{{"code", 0},
                         {"msg", "success"},
                         {"data",
                          {{"reaction_id", id},
                           {"operator", {{"operator_id", info.open_id}, {"operator_type", "app"}}},
                           {"action_time", "1714550400000"},
                           {"reaction_type", {{"emoji_type", emoji}}}}}});
}

Response delete_reaction(const Request& req, const std::string& message_id, const std::string& reaction_id) {
  std::string app = bearer_app(req);
  auto it = road.reactions.find(reaction_id);
  bool known = it != road.reactions.end() && it->second.first == message_id && it->second.second == app;
  g.log("reaction_deletes",
        json{{"app_id", app}, {"message_id", message_id}, {"reaction_id", reaction_id}, {"known", known}});
  if (app.empty()) return unauthorized();
  if (g.sw("delete") == "empty") return reply_text(200, "");
  if (!known) return reply(200, json{{"code", 231001}, {"msg", "reaction not found"}});
  road.reactions.erase(it);
  return reply(200, json{{"code", 0}, {"msg", "success"}, {"data", {{"reaction_id", reaction_id}}}});
}

Response set_bot_info(const Request& req) {
  json b = json::parse(req.body(), nullptr, false);
  if (!b.is_object()) return reply(400, json{{"error", "body"}});
  std::string app = b.value("app_id", "");
  road.bots[app] = BotInfo{b.value("open_id", "ou_bot_" + app), b.value("app_name", "Fake Bot")};
  return reply(200, json{{"ok", true}});
}

// The answer of the endpoints above; none for a request they do not serve.
std::optional<Response> road_in(const Request& req, const std::string& path) {
  const std::string messages = "/open-apis/im/v1/messages";
  auto method = req.method();
  if (path == "/_fake/bot" && method == bhttp::verb::post) return set_bot_info(req);
  if (path == "/open-apis/bot/v3/info" && method == bhttp::verb::get) return bot_info(req);
  if (path == messages && method == bhttp::verb::post) return send_message(req, "");
  if (path.rfind(messages + "/", 0) != 0) return std::nullopt;
  // {id}/reply, {id}/reactions, {id}/reactions/{reaction id}
  std::vector<std::string> parts;
  std::size_t start = messages.size() + 1;
  while (start <= path.size()) {
    auto slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    parts.push_back(percent_decode(path.substr(start, slash - start)));
    start = slash + 1;
  }
  if (parts.size() == 2 && parts[1] == "reply" && method == bhttp::verb::post) return send_message(req, parts[0]);
  if (parts.size() == 2 && parts[1] == "reactions" && method == bhttp::verb::post) return add_reaction(req, parts[0]);
  if (parts.size() == 3 && parts[1] == "reactions" && method == bhttp::verb::delete_)
    return delete_reaction(req, parts[0], parts[2]);
  return std::nullopt;
}

// ---- the bots' road out: app registration and chat history ----------------------------------
// Registration (the accounts endpoint, form-encoded, "action" first):
//   POST /oauth/v1/app/registration  action=init | begin | poll&device_code=..
//   recorded as registrations {body, content_type}
//   switches: init=missing | mixed; begin=http | longhost | frac | no_expire | no_device_code;
//   expire_in=<s> (the lifetime begin answers, 600 by default);
//   poll_pending=<k> (default 1) pending answers per device code, poll=slow_down (one slow_down
//   first) | access_denied | expired_token | forever | no_secret; poll_brand=<tenant_brand>.
//   A completed poll adds the app "cli_new" (secret "sec_new") with the bot name "Fake Bot".
// History (the list-messages call):
//   GET /open-apis/im/v1/messages?container_id_type=chat&container_id=..&page_size=..
//       [&start_time=<s>][&page_token=<p>]  recorded as history {query, authorized}
//   Control: POST /_fake/history {chat_id, items} scripts a chat's items (returned in order,
//   those with create_time >= start_time*1000, items without create_time always).
//   Switches: history_page_size=<n> (default 50); history=has_more_no_token | fail_page2 | badjson;
//   history_hold=1 holds every list-messages call (each recorded in "history_holds" as it comes)
//   until the switch is set to anything else, then answers it.

struct RoadOut {
  std::map<std::string, json> histories;  // chat_id -> items
  std::map<std::string, int> polls;       // device code -> polls so far
  std::uint64_t next_device = 0;
};

RoadOut road_out_state;

std::map<std::string, std::string> form_of(const std::string& body, std::string& first_key) {
  auto fields = query_of("?" + body);
  auto amp = body.find('&');
  auto head = body.substr(0, amp);
  first_key = head.substr(0, head.find('='));
  for (auto& [k, v] : fields) v = percent_decode(v);
  return fields;
}

Response registration(const Request& req) {
  std::string first;
  auto form = form_of(req.body(), first);
  std::string content_type(req[bhttp::field::content_type]);
  g.log("registrations", json{{"body", req.body()}, {"content_type", content_type}});
  if (content_type != "application/x-www-form-urlencoded" || first != "action")
    return reply(400, json{{"error", "bad_request"}});
  const std::string action = form["action"];
  if (action == "init") {
    if (g.sw("init") == "missing") return reply(200, json::object());
    if (g.sw("init") == "mixed")
      return reply(200, json{{"supported_auth_methods", json::array({"client_secret", 7, "x"})}});
    return reply(200, json{{"supported_auth_methods", json::array({"client_secret"})}});
  }
  if (action == "begin") {
    const std::string sw = g.sw("begin");
    std::string host = sw == "http"       ? "http://accounts.feishu.cn"
                       : sw == "longhost" ? "https://accounts.feishu.cn.example.com"
                                          : "https://accounts.feishu.cn";
    json out{{"device_code", "dc_" + std::to_string(++road_out_state.next_device)},
             {"verification_uri_complete", host + "/oauth/v1/device/verify?user_code=ABCD-EFGH"},
             {"user_code", "ABCD-EFGH"},
             {"interval", 1},
             {"expire_in", 600}};
    if (sw == "frac") out["interval"] = 2.5;
    if (sw == "no_expire") out.erase("expire_in");
    if (sw == "no_device_code") out.erase("device_code");
    if (const std::string e = g.sw("expire_in"); !e.empty()) out["expire_in"] = std::stoi(e);
    return reply(200, out);
  }
  if (action == "poll") {
    const std::string code = form["device_code"];
    int n = ++road_out_state.polls[code];
    const std::string sw = g.sw("poll");
    if (sw == "access_denied" || sw == "expired_token") return reply(400, json{{"error", sw}});
    if (sw == "forever") return reply(400, json{{"error", "authorization_pending"}});
    int pending = std::stoi(g.sw("poll_pending", "1"));
    if (sw == "slow_down" && n == 1) return reply(400, json{{"error", "slow_down"}});
    if (n <= pending + (sw == "slow_down" ? 1 : 0)) return reply(400, json{{"error", "authorization_pending"}});
    const std::string app = g.sw("poll_app", "cli_new");
    if (sw == "no_secret") return reply(200, json{{"client_id", app}});
    const std::string secret = app == "cli_new" ? "sec_new" : "sec_" + app;
    g.apps[app] = secret;
    return reply(200, json{{"client_id", app},
                           {"client_secret", secret},
                           {"user_info", {{"open_id", "ou_owner"}, {"tenant_brand", g.sw("poll_brand", "feishu")}}}});
  }
  return reply(400, json{{"error", "unsupported_action"}});
}

Response list_history(const Request& req) {
  auto q = query_of(std::string(req.target()));
  for (auto& [k, v] : q) v = percent_decode(v);
  const bool authorized = !bearer_app(req).empty();
  g.log("history",
        json{{"query", q}, {"authorized", authorized}, {"content_type", std::string(req[bhttp::field::content_type])}});
  if (!authorized) return unauthorized();
  if (g.sw("history") == "badjson") return reply_text(200, "{not json");
  const std::size_t offset = q.count("page_token") ? std::stoul(q["page_token"].substr(1)) : 0;
  if (g.sw("history") == "fail_page2" && offset > 0)
    return reply(200, json{{"code", 99991400}, {"msg", "rate limited"}});
  std::vector<json> items;
  const json& all = road_out_state.histories[q["container_id"]];
  const long long start_ms = q.count("start_time") ? std::stoll(q["start_time"]) * 1000 : 0;
  if (all.is_array()) {
    for (const auto& it : all) {
      if (it.contains("create_time") && std::stoll(it["create_time"].get<std::string>()) < start_ms) continue;
      items.push_back(it);
    }
  }
  const std::size_t size = std::stoul(g.sw("history_page_size", "50"));
  json page = json::array();
  for (std::size_t i = offset; i < items.size() && i < offset + size; ++i) page.push_back(items[i]);
  const bool more = offset + size < items.size();
  json data{{"has_more", more}};
  if (more && g.sw("history") != "has_more_no_token") data["page_token"] = "p" + std::to_string(offset + size);
  if (g.sw("history") == "has_more_no_token") data["has_more"] = true;
  data["items"] = page;
  return reply(200, json{{"code", 0}, {"msg", "success"}, {"data", data}});
}

Response set_history(const Request& req) {
  json b = json::parse(req.body(), nullptr, false);
  if (!b.is_object()) return reply(400, json{{"error", "body"}});
  road_out_state.histories[b.value("chat_id", "")] = b.value("items", json::array());
  return reply(200, json{{"ok", true}});
}

// The answer of the endpoints above; none for a request they do not serve.
std::optional<Response> road_out(const Request& req, const std::string& path) {
  if (path == "/oauth/v1/app/registration" && req.method() == bhttp::verb::post) return registration(req);
  if (path == "/open-apis/im/v1/messages" && req.method() == bhttp::verb::get) return list_history(req);
  if (path == "/_fake/history" && req.method() == bhttp::verb::post) return set_history(req);
  return std::nullopt;
}

// ---- a hanging application ------------------------------------------------------------------

// Holds a call of the application named by the hang_app switch for hang_app_ms, as a platform
// that answers none of that application's calls; other applications' calls go on meanwhile.
awaitable<void> hold_hanging_app(const Request& req, const std::string& path) {
  const std::string app = g.sw("hang_app");
  if (app.empty() || path.rfind("/open-apis/", 0) != 0 || app_of(req) != app) co_return;
  g.log("app_hangs", json{{"app_id", app}, {"target", std::string(req.target())}});
  asio::steady_timer hang(*g.io);
  hang.expires_after(std::chrono::milliseconds(std::stol(g.sw("hang_app_ms", "600000"))));
  co_await hang.async_wait(asio::as_tuple(use_awaitable));
}

// ---- connections --------------------------------------------------------------------------

void set_cork(tcp::socket& socket, bool on) {
  const int value = on ? 1 : 0;
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_CORK, &value, sizeof value);
}

// How many open-API answers a connection gives before close_after_reply (`value`) ends it (0: never).
std::uint64_t answers_before_close(const std::string& value) {
  const auto dash = value.find('-');
  if (dash == std::string::npos) return std::stoull(value);
  const auto low = std::stoull(value.substr(0, dash)), high = std::stoull(value.substr(dash + 1));
  static std::mt19937_64 rng(std::random_device{}());
  return std::uniform_int_distribution<std::uint64_t>(low, std::max(low, high))(rng);
}

std::string wire_bytes(const Response& res) {
  std::ostringstream out;
  out << res;
  return out.str();
}

// Writes the answer and a close_notify behind it in one segment, straight to the TLS side of the
// relay whose plain connection comes from `port`; the relay's reader then ends the session
// (relay_tls) and the plain connection ends without a word.
awaitable<void> answer_with_close_notify(std::uint16_t port, const Response& res, const std::string& how) {
  auto found = g.relays.find(port);
  if (found == g.relays.end()) co_return;
  auto relay = found->second;
  relay->ending = how;
  auto& socket = relay->tls->next_layer();
  set_cork(socket, true);  // undone once the close_notify is written
  const std::string bytes = wire_bytes(res);
  co_await asio::async_write(*relay->tls, asio::buffer(bytes), asio::as_tuple(use_awaitable));
  boost::system::error_code ignored;
  socket.cancel(ignored);
}

awaitable<void> serve(tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  // The connection's open-API answers and how many it gives before it ends, drawn again (and the
  // count started again) when close_after_reply changes.
  std::uint64_t answers = 0, close_after = 0;
  std::optional<std::string> close_rule;
  for (bool first = true;; first = false) {
    bhttp::request_parser<bhttp::string_body> parser;
    parser.body_limit(64u << 20);  // control requests may carry megabyte messages
    stream.expires_after(std::chrono::seconds(60));
    auto [ec, n] = co_await bhttp::async_read(stream, buffer, parser, asio::as_tuple(use_awaitable));
    if (ec) co_return;
    Request req = parser.release();
    boost::system::error_code pe;
    auto remote = stream.socket().remote_endpoint(pe);
    bool via_tls = !pe && g.tls_sources.count(remote.port());
    std::string target(req.target());
    std::string path = target.substr(0, target.find('?'));
    json entry{{"method", std::string(req.method_string())}, {"target", target}, {"tls", via_tls}};
    if (path.rfind("/_fake/", 0) != 0) {
      g.log("requests", entry);
      if (first) g.log("http_connections", json{{"tls", via_tls}});
      if (const long drop = std::stol(g.sw("drop_requests", "0")); drop > 0) {
        g.switches["drop_requests"] = std::to_string(drop - 1);
        g.log("dropped", json{{"method", std::string(req.method_string())}, {"target", target}});
        co_return;
      }
    }
    if (websocket::is_upgrade(req) && path == "/ws") {
      if (g.sw("reject_ws") == "1") {
        auto res = reply(503, json{{"error", "unavailable"}});
        co_await bhttp::async_write(stream, res, use_awaitable);
        co_return;
      }
      co_await run_ws(std::move(stream), std::move(req), via_tls);
      co_return;
    }
    if (!g.sw("slow_path").empty() && path == g.sw("slow_path") &&
        (g.sw("slow_app").empty() || g.sw("slow_app") == app_of(req))) {
      asio::steady_timer slow(*g.io);
      slow.expires_after(std::chrono::milliseconds(std::stol(g.sw("slow_ms", "0"))));
      co_await slow.async_wait(asio::as_tuple(use_awaitable));
    }
    co_await hold_hanging_app(req, path);
    if (path == "/open-apis/im/v1/messages" && req.method() == bhttp::verb::get && g.sw("history_hold") == "1") {
      g.log("history_holds", json{{"target", target}});
      asio::steady_timer look(*g.io);
      while (g.sw("history_hold") == "1") {
        look.expires_after(std::chrono::milliseconds(5));
        co_await look.async_wait(asio::as_tuple(use_awaitable));
      }
    }
    if (g.sw("reaction") == "hang" && req.method() == bhttp::verb::post && path.ends_with("/reactions") &&
        (g.sw("reaction_hang_app").empty() || g.sw("reaction_hang_app") == bearer_app(req))) {
      g.log("reaction_hangs", json{{"target", target}, {"app_id", bearer_app(req)}});
      asio::steady_timer hang(*g.io);
      hang.expires_after(std::chrono::milliseconds(std::stol(g.sw("reaction_hang_ms", "600000"))));
      co_await hang.async_wait(asio::as_tuple(use_awaitable));
    }
    Response res;
    if (path == "/open-apis/auth/v3/tenant_access_token/internal")
      res = token(req);
    else if (path == "/callback/ws/endpoint")
      res = endpoint(req, via_tls);
    else if (auto served = road_in(req, path))
      res = std::move(*served);
    else if (auto served = road_out(req, path))
      res = std::move(*served);
    else if (path.rfind("/_fake/", 0) == 0)
      res = co_await control(req);
    else
      res = reply(404, json{{"code", 404}, {"msg", "not found"}});
    res.keep_alive(req.keep_alive());
    const bool open_api = path.rfind("/_fake/", 0) != 0;
    if (!open_api) {
      co_await bhttp::async_write(stream, res, use_awaitable);
      if (!req.keep_alive()) co_return;
      continue;
    }
    if (const auto every = std::stoull(g.sw("reset_mid_reply", "0")); every > 0 && ++g.open_api_answers % every == 0) {
      g.log("resets", json{{"method", std::string(req.method_string())}, {"target", target}});
      const std::string bytes = wire_bytes(res);
      co_await asio::async_write(stream.socket(), asio::buffer(bytes.data(), bytes.size() / 2),
                                 asio::as_tuple(use_awaitable));
      boost::system::error_code ignored;
      stream.socket().set_option(asio::socket_base::linger(true, 0), ignored);
      stream.socket().close(ignored);
      co_return;
    }
    if (const std::string rule = g.sw("close_after_reply", "0"); rule != close_rule) {
      close_rule = rule;
      close_after = answers_before_close(rule);
      answers = 0;
    }
    const bool closing = close_after > 0 && ++answers >= close_after;
    const std::string how = g.sw("close_how", "fin");
    if (closing && (how == "header" || how == "http10")) {
      res.keep_alive(false);
      if (how == "http10") res.version(10);
    }
    if (closing && via_tls && (how == "notify" || how == "notify_fin")) {
      co_await answer_with_close_notify(remote.port(), res, how);
      co_return;
    }
    co_await bhttp::async_write(stream, res, use_awaitable);
    if (!req.keep_alive() || closing) co_return;
  }
}

// Ends the TLS session of a relay the open API ended with a close_notify: the close_notify goes
// out in the answer's segment (the socket is corked until it is written); the TCP connection then
// ends with it (notify_fin) or stays open until the client ends it (notify).
void end_session(std::shared_ptr<Relay> relay) {
  relay->tls->async_shutdown([relay](boost::system::error_code) {
    boost::system::error_code ignored;
    relay->tls->lowest_layer().close(ignored);
  });
  asio::co_spawn(
      *g.io,
      [relay]() -> awaitable<void> {
        asio::steady_timer written(*g.io);
        written.expires_after(std::chrono::milliseconds(2));
        co_await written.async_wait(asio::as_tuple(use_awaitable));
        set_cork(relay->tls->next_layer(), false);
        if (relay->ending == "notify_fin") {
          boost::system::error_code ignored;
          relay->tls->lowest_layer().close(ignored);
        }
      },
      asio::detached);
}

awaitable<void> relay_tls(tcp::socket socket, std::shared_ptr<asio::ssl::context> ctx) {
  auto relay = std::make_shared<Relay>();
  relay->tls = std::make_shared<asio::ssl::stream<tcp::socket>>(std::move(socket), *ctx);
  auto [hec] = co_await relay->tls->async_handshake(asio::ssl::stream_base::server, asio::as_tuple(use_awaitable));
  if (hec) {
    g.log("tls_failures", json{{"error", hec.message()}});
    co_return;
  }
  relay->plain = std::make_shared<tcp::socket>(*g.io);
  co_await relay->plain->async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), g.plain_port), use_awaitable);
  relay->port = relay->plain->local_endpoint().port();
  g.tls_sources.insert(relay->port);
  g.relays[relay->port] = relay;
  // Plain to TLS.
  asio::co_spawn(
      *g.io,
      [relay]() -> awaitable<void> {
        char buf[16384];
        boost::system::error_code ec;
        for (;;) {
          std::size_t n = 0;
          std::tie(ec, n) = co_await relay->plain->async_read_some(asio::buffer(buf), asio::as_tuple(use_awaitable));
          if (ec) break;
          auto [wec, wn] = co_await asio::async_write(*relay->tls, asio::buffer(buf, n), asio::as_tuple(use_awaitable));
          if (wec) break;
        }
        if (!relay->ending.empty()) co_return;  // the reader ends the session
        boost::system::error_code ignored;
        // An answer cut by a reset cuts the TLS connection the same way.
        if (ec == asio::error::connection_reset)
          relay->tls->lowest_layer().set_option(asio::socket_base::linger(true, 0), ignored);
        relay->tls->lowest_layer().close(ignored);
      },
      asio::detached);
  // TLS to plain.
  char buf[16384];
  for (;;) {
    auto [ec, n] = co_await relay->tls->async_read_some(asio::buffer(buf), asio::as_tuple(use_awaitable));
    if (ec) break;
    auto [wec, wn] = co_await asio::async_write(*relay->plain, asio::buffer(buf, n), asio::as_tuple(use_awaitable));
    if (wec) break;
  }
  g.relays.erase(relay->port);
  boost::system::error_code ignored;
  relay->plain->close(ignored);
  if (!relay->ending.empty()) end_session(relay);
}

awaitable<void> accept_loop(tcp::acceptor& acceptor, std::shared_ptr<asio::ssl::context> ctx) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(use_awaitable));
    if (ec) continue;
    if (ctx)
      asio::co_spawn(*g.io, relay_tls(std::move(socket), ctx), asio::detached);
    else
      asio::co_spawn(*g.io, serve(std::move(socket)), [](std::exception_ptr) {});
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::uint16_t port = 0;
  std::optional<std::uint16_t> tls_port;
  std::string cert, key;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--port")
      port = static_cast<std::uint16_t>(std::stoi(argv[i + 1]));
    else if (a == "--tls-port")
      tls_port = static_cast<std::uint16_t>(std::stoi(argv[i + 1]));
    else if (a == "--cert")
      cert = argv[i + 1];
    else if (a == "--key")
      key = argv[i + 1];
  }
  asio::io_context io{1};
  g.io = &io;
  auto loopback = asio::ip::make_address("127.0.0.1");
  tcp::acceptor plain(io, tcp::endpoint(loopback, port));
  g.plain_port = plain.local_endpoint().port();
  std::cout << "plain " << g.plain_port << std::endl;
  asio::co_spawn(io, accept_loop(plain, nullptr), asio::detached);
  std::optional<tcp::acceptor> secure;
  if (tls_port) {
    auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    ctx->use_certificate_chain_file(cert);
    ctx->use_private_key_file(key, asio::ssl::context::pem);
    secure.emplace(io, tcp::endpoint(loopback, *tls_port));
    g.tls_port = secure->local_endpoint().port();
    std::cout << "tls " << g.tls_port << std::endl;
    asio::co_spawn(io, accept_loop(*secure, ctx), asio::detached);
  }
  io.run();
}
