/*
 * Runs a real server on a local port and checks what clients see over the wire: keep-alive,
 * compression, body limits, origin checks, request framing, WebSockets, timeouts and the sharing
 * of threads. Most tests use the routes from test_routes, through the ServerTest fixture or with
 * ServerOptions of their own; the thread tests build small routers whose handlers block, defer or
 * fall back on demand. WebSocket handlers report to the test body through the atomics of a
 * WsProbe. Handlers refer to locals of the test, so those locals must be declared before the
 * server and outlive it.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/background_start.hpp"
#include "http/body.hpp"
#include "http/web_ui.hpp"
#include "http/websocket.hpp"
#include "support/http_client.hpp"
#include "support/test_server.hpp"
#include "support/eventually.hpp"

namespace zub::http::server_test {

using test::HttpClient;
using test::WsClient;

struct TagBody {
  std::string name;
};

}  // namespace zub::http::server_test

// The specialization has to be written outside the test namespace, hence the closing and reopening
// around it. It must also come before the first use of ApiJson<TagBody>, or the primary template
// would be picked there.
template <>
struct zub::json::Describe<zub::http::server_test::TagBody> {
  static constexpr std::string_view name = "CreateTagRequest";
  static constexpr auto fields = std::make_tuple(field("name", &zub::http::server_test::TagBody::name));
};

namespace zub::http::server_test {

// What the WebSocket test routes saw, shared with the test body.
struct WsProbe {
  // The members are atomic because the handlers write them on the server's side while the test
  // body reads them.
  std::atomic<int> sessions{0};
  // Set as the last step of both WebSocket handlers, so a test that has seen it true can read the
  // other members and find their final values.
  std::atomic<bool> ended{false};
  std::atomic<bool> saw_close{false};
  std::atomic<bool> send_failed{false};
  // Stays at -1 until a send fails, so a check for a minimum duration also fails when no send did.
  std::atomic<long long> failed_after_ms{-1};
};

// The WebSocket handlers keep a reference to the probe, which must therefore live until the server
// is gone.
Router test_routes(WsProbe& probe) {
  Router r;
  add_web_ui_routes(r);
  r.post("/xyz/tags", [](Request& req) {
    auto body = ApiJson<TagBody>::from_request(req);
    // The two body readers report errors differently. ApiJson gives an API error that
    // into_response wraps in the JSON envelope, while RawBody below hands back a ready plain-text
    // response. The same oversized body is thus a 400 here and a 413 there.
    if (!body) return body.error().into_response();
    return ok_json(body->value.name);
  });
  r.post("/xyz/backup/import", [](Request& req) {
    auto body = RawBody::from_request(req);
    if (!body) return std::move(body).error();
    // Echoes the number of bytes received, so a test can tell that a large body arrived whole.
    return ok_json(static_cast<std::int64_t>(body->bytes.size()));
  });
  r.get("/xyz/todos", [](Request&) { return ok_json(std::vector<std::string>(50, "a todo title")); });
  r.get("/xyz/todos/{id}", [](Request& req) {
    auto id = req.param_i64("id");
    if (!id) return std::move(id).error();
    // This id plays the part of a record that does not exist, so that the error envelope can be
    // tested without a database.
    if (*id == 999999) return AppError::NotFound().into_response();
    return ok_json(*id);
  });
  // Sends three frames, then waits for the client to go away.
  add_websocket(r, "/xyz/events", [&probe](std::shared_ptr<WebSocket> ws) -> boost::asio::awaitable<void> {
    ++probe.sessions;
    co_await ws->send_text(R"({"type":"Sync","tasks":[]})");
    co_await ws->send_text("two");
    // A payload of 70000 bytes is above 65535, the most a 16-bit frame length can hold, so this
    // frame needs the 64-bit length form.
    co_await ws->send_text(std::string(70000, 'x'));
    // Suspends the coroutine until the connection has closed; saw_close can therefore not turn
    // true before that.
    co_await ws->wait_closed();
    probe.saw_close = true;
    probe.ended = true;
  });
  // Sends 64 KiB frames to a client that reads nothing, until a send fails.
  add_websocket(r, "/flood", [&probe](std::shared_ptr<WebSocket> ws) -> boost::asio::awaitable<void> {
    auto started = std::chrono::steady_clock::now();
    const std::string frame(64 * 1024, 'f');
    // Bounds the loop at about 6.1 GiB, far more than socket buffers take, so a client that reads
    // nothing makes a send stall long before the loop runs out.
    for (int i = 0; i < 100000; ++i) {
      if (!co_await ws->send_text(frame)) {
        probe.send_failed = true;
        // Measured from the start of the loop, so the value includes the time spent on the sends
        // that filled the buffers.
        probe.failed_after_ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
        break;
      }
    }
    probe.ended = true;
  });
  return r;
}

class ServerTest : public ::testing::Test {
 protected:
  WsProbe probe;
  // Declared after the probe and so destroyed before it, which keeps the reference held by the
  // routes valid while the server shuts down.
  test::TestServer server{test_routes(probe)};
};

// One client sends these requests in turn, so an error answer with a wrong length or an
// unannounced close would spoil the requests after it.
TEST_F(ServerTest, AnswersOverKeepAliveConnection) {
  HttpClient client(server.port());
  auto a = client.request("GET", "/xyz/todos/5");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, R"({"code":0,"data":5,"message":"ok"})");
  EXPECT_EQ(a.header("Content-Type").value_or(""), "application/json");
  ASSERT_TRUE(client.connected());
  auto b = client.request("GET", "/xyz/todos/999999");
  EXPECT_EQ(b.status, 404);
  EXPECT_EQ(b.body, R"({"code":40001,"data":null,"message":"Not found"})");
  auto c = client.request("GET", "/xyz/todos/abc");
  EXPECT_EQ(c.status, 400);
  EXPECT_EQ(c.body, "Invalid URL: Cannot parse `abc` to a `i64`");
  auto d = client.request("GET", "/xyz/unknown");
  EXPECT_EQ(d.status, 404);
  EXPECT_EQ(d.body, "");
  // On a connection that stays open, even an empty answer needs its length, or the client could
  // not tell where it ends.
  EXPECT_EQ(d.header("Content-Length").value_or(""), "0");
  auto e = client.request("PATCH", "/xyz/todos/1");
  EXPECT_EQ(e.status, 405);
  EXPECT_EQ(e.header("Allow").value_or(""), "GET,HEAD");
  auto head = client.request("HEAD", "/xyz/todos");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  auto full = client.request("GET", "/xyz/todos");
  // Neither request asks for gzip, so both lengths refer to the plain body. A missing header would
  // fail too, since an empty optional does not equal a string.
  EXPECT_EQ(head.header("Content-Length"), std::to_string(full.body.size()));
  EXPECT_TRUE(client.connected());
  for (const auto& [k, v] : full.headers) EXPECT_FALSE(k.starts_with("Access-Control")) << k;

  auto closing = client.request("GET", "/xyz/todos/1", {{"Connection", "close"}});
  EXPECT_EQ(closing.status, 200);
  EXPECT_FALSE(client.connected());
}

TEST_F(ServerTest, GzipOnlyWhenAskedFor) {
  // The client offers a coding other than gzip, so the body must come back as it is.
  auto plain = test::http_request(server.port(), "GET", "/xyz/todos", {{"Accept-Encoding", "br"}});
  EXPECT_FALSE(plain.header("Content-Encoding").has_value());
  auto zipped = test::http_request(server.port(), "GET", "/xyz/todos", {{"Accept-Encoding", "gzip, deflate"}});
  EXPECT_EQ(zipped.header("Content-Encoding").value_or(""), "gzip");
  EXPECT_EQ(test::gunzip(zipped.body).value_or("?"), plain.body);
  // The 50 equal titles alone take 749 bytes with quotes and commas, and such repetition shrinks
  // well under gzip.
  EXPECT_LT(zipped.body.size(), plain.body.size());
  // An empty body stays uncompressed even when gzip is accepted.
  auto empty = test::http_request(server.port(), "GET", "/xyz/unknown", {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(empty.status, 404);
  EXPECT_FALSE(empty.header("Content-Encoding").has_value());
}

TEST_F(ServerTest, JsonBodiesThroughTheSocket) {
  HttpClient client(server.port());
  // The body is valid JSON, so the refusal rests on the content type alone.
  auto wrong = client.request("POST", "/xyz/tags", {{"Content-Type", "text/plain"}}, R"({"name":"x"})");
  EXPECT_EQ(wrong.status, 400);
  EXPECT_EQ(wrong.body,
            R"({"code":40002,"data":null,"message":"Expected request with `Content-Type: application/json`"})");
  auto ok =
      client.request("POST", "/xyz/tags", {{"Content-Type", "APPLICATION/JSON; charset=UTF-8"}}, R"({"name":"x"})");
  // The media type is compared without regard to case, and the charset parameter does not get in
  // the way.
  EXPECT_EQ(ok.body, R"({"code":0,"data":"x","message":"ok"})");
  auto empty = client.request("POST", "/xyz/tags", {{"Content-Type", "application/json"}});
  EXPECT_EQ(
      empty.body,
      R"({"code":40002,"data":null,"message":"Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 0"})");
  // A chunked body is read whole.
  auto chunked =
      client.request("POST", "/xyz/tags", {{"Content-Type", "application/json"}, {"Transfer-Encoding", "chunked"}},
                     "5\r\n{\"nam\r\n8\r\ne\":\"yz\"}\r\n0\r\n\r\n");
  // The test writes the chunk framing itself: 5 bytes, then 8, with the cut inside the key "name".
  // The JSON parses only if both chunks are joined first.
  EXPECT_EQ(chunked.body, R"({"code":0,"data":"yz","message":"ok"})");
  EXPECT_TRUE(client.connected());
}

TEST_F(ServerTest, BodyLimitPerReader) {
  const std::string exact(kBodyLimit, 'a');
  // One byte past the limit, next to the exact size above, shows that the limit itself is still
  // allowed.
  const std::string over(kBodyLimit + 1, 'a');
  HttpClient client(server.port());
  auto raw_exact = client.request("POST", "/xyz/backup/import", {}, exact);
  EXPECT_EQ(raw_exact.status, 200);
  EXPECT_EQ(raw_exact.body, R"({"code":0,"data":10485760,"message":"ok"})");
  auto raw_over = client.request("POST", "/xyz/backup/import", {}, over);
  EXPECT_EQ(raw_over.status, 413);
  EXPECT_EQ(raw_over.body, "Failed to buffer the request body: length limit exceeded");
  // The unread body was drained: the connection goes on.
  auto after = client.request("GET", "/xyz/todos/3");
  EXPECT_EQ(after.status, 200);

  auto json_over = client.request("POST", "/xyz/tags", {{"Content-Type", "application/json"}}, over);
  EXPECT_EQ(json_over.status, 400);
  EXPECT_EQ(json_over.body,
            R"({"code":40002,"data":null,"message":"Failed to buffer the request body: length limit exceeded"})");

  // Chunked, so the size is only known while reading.
  std::string chunked;
  // 100000 in hex is 1048576, the same as 1 << 20. Because the condition is <=, the loop runs for
  // 0 to 10 MiB inclusive and produces 11 chunks, 1 MiB over the limit.
  for (std::size_t sent = 0; sent <= kBodyLimit; sent += 1 << 20)
    chunked += "100000\r\n" + std::string(1 << 20, 'b') + "\r\n";
  chunked += "0\r\n\r\n";
  auto chunked_over =
      test::http_request(server.port(), "POST", "/xyz/backup/import", {{"Transfer-Encoding", "chunked"}}, chunked);
  EXPECT_EQ(chunked_over.status, 413);
}

TEST_F(ServerTest, ExpectContinueIsAnswered) {
  HttpClient client(server.port());
  // A client that sends this header may hold back its body until an interim 100 arrives. The check
  // is on the final answer, which can name "c" only if the body was then read.
  auto r = client.request("POST", "/xyz/tags", {{"Content-Type", "application/json"}, {"Expect", "100-continue"}},
                          R"({"name":"c"})");
  EXPECT_EQ(r.body, R"({"code":0,"data":"c","message":"ok"})");
}

TEST_F(ServerTest, CrossOriginRefusedBeforeAnyBodyIsRead) {
  // The origin has to agree with the address the client connected to, port included, so it is
  // built from the running server.
  const std::string origin_ok = "http://" + server.host();
  auto same = test::http_request(server.port(), "GET", "/xyz/todos/1", {{"Origin", origin_ok}});
  EXPECT_EQ(same.status, 200);
  // These differ from the server in host and port, by being the opaque origin that browsers write
  // as "null", and in scheme and port.
  for (const char* origin : {"http://localhost:1", "null", "https://127.0.0.1"}) {
    auto r = test::http_request(server.port(), "GET", "/xyz/todos/1", {{"Origin", origin}});
    EXPECT_EQ(r.status, 403) << origin;
    EXPECT_EQ(r.body, "Cross-origin request refused");
  }
  auto preflight = test::http_request(server.port(), "OPTIONS", "/xyz/execute",
                                      {{"Origin", "http://evil.example"}, {"Access-Control-Request-Method", "POST"}});
  // A 403 rather than a 404 or 405 shows that the origin is checked before the method and path are
  // looked up.
  EXPECT_EQ(preflight.status, 403);
  // 11 MiB from a foreign origin: refused as such, not as too large.
  auto big = test::http_request(server.port(), "POST", "/xyz/backup/import",
                                {{"Origin", "http://evil.example"}, {"Content-Type", "text/plain"}},
                                std::string(11 * 1024 * 1024, 'z'));
  // The route itself would answer a body of this size with 413, so the 403 proves that the origin
  // check comes first.
  EXPECT_EQ(big.status, 403);
  EXPECT_EQ(big.body, "Cross-origin request refused");
}

TEST_F(ServerTest, MalformedRequestGets400AndClose) {
  HttpClient client(server.port());
  // The third line has no colon and so is no header field. After it the server cannot rely on
  // where the next request would begin, which is why it closes.
  auto r = client.raw("GET /x HTTP/1.1\r\nHost: a\r\nBad Header\r\n\r\n");
  EXPECT_EQ(r.status, 400);
  EXPECT_FALSE(client.connected());
}

// Request smuggling shapes: a body whose framing cannot be trusted is never read as the next
// request; the answer is 400 and the connection closes.
TEST_F(ServerTest, UntrustworthyFramingGets400AndClose) {
  // A complete request placed where the body should be. If the server misjudged the end of the
  // outer request, it would run this one and answer with "data":7.
  const std::string smuggled = "GET /xyz/todos/7 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  struct Case {
    std::string version;
    std::string headers;  // framing headers, each line ending in CRLF
  };
  // The rows cover final codings other than chunked, codings spread over repeated headers, chunked
  // together with a Content-Length in either order, and chunked in HTTP/1.0, which does not define
  // it.
  const std::vector<Case> cases = {
      {"1.1", "Transfer-Encoding: gzip\r\n"},
      {"1.1", "Transfer-Encoding: identity\r\n"},
      {"1.1", "Transfer-Encoding: xchunked\r\n"},
      {"1.1", "Transfer-Encoding: chunked, identity\r\n"},
      {"1.1", "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n"},
      {"1.1", "Transfer-Encoding: chunked;q=1\r\nTransfer-Encoding: \r\nTransfer-Encoding: identity\r\n"},
      {"1.1", "Transfer-Encoding: chunked\r\nContent-Length: " + std::to_string(smuggled.size()) + "\r\n"},
      {"1.1", "Content-Length: " + std::to_string(smuggled.size()) + "\r\nTransfer-Encoding: chunked\r\n"},
      {"1.0", "Transfer-Encoding: chunked\r\n"},
  };
  for (const auto& c : cases) {
    // A fresh connection per row, since a correct answer closes the one it came on.
    HttpClient client(server.port());
    auto r = client.raw("POST /xyz/tags HTTP/" + c.version +
                        "\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" + c.headers + "\r\n" + smuggled);
    EXPECT_EQ(r.status, 400) << c.headers;
    EXPECT_FALSE(client.connected()) << c.headers;
    EXPECT_EQ(r.body.find("\"data\":7"), std::string::npos) << c.headers;
  }
  // Chunked as the last coding is read as it should be.
  HttpClient client(server.port());
  auto ok = client.raw(
      "POST /xyz/tags HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Transfer-Encoding: Chunked\r\n\r\nc\r\n{\"name\":\"c\"}\r\n0\r\n\r\n");
  // The coding name is matched without regard to case, and the chunk size "c" is hex for the 12
  // bytes of the JSON text.
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, R"({"code":0,"data":"c","message":"ok"})");
  EXPECT_TRUE(client.connected());
}

// A plain TCP connection to the test server.
int connect_plain(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // If the socket call failed, fd is -1 and connect fails as well, so this one test covers both
  // errors. On success the caller owns the descriptor and must close it.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A body that trickles in a byte at a time is cut off at the body's deadline, however short
// the pauses between the bytes.
TEST(SlowClients, TricklingBodyEndsAtTheBodyDeadline) {
  WsProbe probe;
  ServerOptions options;
  // Longer than the 20 seconds the test waits, so a close seen in that time comes from the body
  // deadline and not from this timeout.
  options.read_timeout = std::chrono::seconds(30);
  options.body_timeout = std::chrono::seconds(1);
  test::TestServer server(test_routes(probe), options);
  int fd = connect_plain(server.port());
  ASSERT_GE(fd, 0);
  // Promises 1000 bytes. At one byte per 100 ms that would take some 100 seconds, so the body
  // cannot be complete before the test gives up.
  const std::string head = "POST /xyz/tags HTTP/1.1\r\nHost: " + server.host() +
                           "\r\nContent-Type: application/json\r\nContent-Length: 1000\r\n\r\n";
  // MSG_NOSIGNAL turns a write to a closed connection into an error; without it SIGPIPE would end
  // the whole test program.
  ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  bool closed = false;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!closed && std::chrono::steady_clock::now() < give_up) {
    if (::send(fd, "x", 1, MSG_NOSIGNAL) != 1) closed = true;
    char c;
    ssize_t n = ::recv(fd, &c, 1, MSG_DONTWAIT);
    // Zero means the server closed in an orderly way, and EAGAIN or EWOULDBLOCK merely that
    // nothing has arrived yet. Bytes of an answer are read one per round until the close behind
    // them shows. The send above is not enough, as a first write after the peer's close can still
    // succeed.
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) closed = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ::close(fd);
  EXPECT_TRUE(closed) << "the trickling body held its connection";
}

// Over the connection cap the newest connection is answered 503; those open are served on, and
// a closed one makes room again.
TEST(SlowClients, ConnectionsOverTheCapGet503) {
  WsProbe probe;
  ServerOptions options;
  options.max_connections = 2;
  test::TestServer server(test_routes(probe), options);
  // Held by pointer so that this connection can be closed in the middle of the test while b stays
  // open.
  auto a = std::make_unique<HttpClient>(server.port());
  HttpClient b(server.port());
  // A completed request on both connections ensures that the server has counted them before the
  // third one arrives.
  ASSERT_EQ(a->request("GET", "/xyz/todos/1").status, 200);
  ASSERT_EQ(b.request("GET", "/xyz/todos/2").status, 200);
  auto refused = test::http_request(server.port(), "GET", "/xyz/todos/3");
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, "Too many open connections");
  EXPECT_EQ(b.request("GET", "/xyz/todos/4").status, 200);
  a.reset();
  bool served = false;
  // The server learns of the close some time after reset returns, so the test asks again, pausing
  // up to 500 times for 20 ms, about 10 seconds.
  for (int i = 0; i < 500 && !served; ++i) {
    served = test::http_request(server.port(), "GET", "/xyz/todos/5").status == 200;
    if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(served);
}

TEST(SlowClients, ConnectionCapLeavesAReserveOfDescriptors) {
  // The figures fit a reserve of one eighth of the descriptors but no less than 64: 1024 keeps 128
  // back, while 256 keeps 64 instead of 32. For 50 that would leave nothing, and the cap rests at
  // 16.
  EXPECT_EQ(connection_cap_for(256), 192u);
  EXPECT_EQ(connection_cap_for(1024), 896u);
  EXPECT_EQ(connection_cap_for(1048576), 917504u);
  EXPECT_EQ(connection_cap_for(50), 16u);
}

TEST_F(ServerTest, WebUiIsServedFromTheEmbeddedTable) {
  auto page = test::http_request(server.port(), "GET", "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.header("Content-Type").value_or(""), "text/html; charset=utf-8");
  // The table holds bytes, so they are turned into a string the same way before being compared.
  EXPECT_EQ(page.body, utf8_lossy(Assets::embedded().get("index.html")->data));
  auto missing = test::http_request(server.port(), "GET", "/assets/missing.js");
  // An unknown path under /assets/ is answered with the page itself, unlike an unknown path under
  // /xyz/.
  EXPECT_EQ(missing.body, page.body);
  auto version = test::http_request(server.port(), "GET", "/xyz/version");
  EXPECT_EQ(version.body,
            R"({"code":0,"data":{"version":"0.0.28","git_sha":"5b31bcfa","git_describe":"v0.0.28"},"message":"ok"})");
}

TEST_F(ServerTest, WebSocketSendsFramesAndNoticesTheClose) {
  WsClient ws(server.port(), "/xyz/events");
  ASSERT_EQ(ws.response().status, 101) << ws.response().error;
  EXPECT_EQ(ws.read_text().value_or(""), R"({"type":"Sync","tasks":[]})");
  EXPECT_EQ(ws.read_text().value_or(""), "two");
  EXPECT_EQ(ws.read_text().value_or("").size(), 70000u);
  // The handler must still be waiting here, because the client has not yet sent its close frame.
  EXPECT_FALSE(probe.saw_close);
  ws.send_frame(9, "ping");  // read and dropped
  // Opcode 8 is the close frame, sent here without a status code or reason.
  ws.send_frame(8, "");
  EXPECT_TRUE(ws.wait_closed());  // the server answers the close; the client then hangs up
  (void)test::eventually([&] { return probe.ended.load(); }, std::chrono::seconds(5));
  // saw_close is set just before ended, so the wait for ended above settles this value too.
  EXPECT_TRUE(probe.saw_close);
}

TEST_F(ServerTest, WebSocketUpgradeChecks) {
  // Browsers do not hold WebSocket connections to the same-origin policy, so the server has to
  // check the Origin header during the upgrade.
  WsClient foreign(server.port(), "/xyz/events", {{"Origin", "http://evil.example"}});
  EXPECT_EQ(foreign.response().status, 403);
  EXPECT_EQ(foreign.response().body, "Cross-origin request refused");
  EXPECT_FALSE(foreign.connected());

  WsClient same(server.port(), "/xyz/events", {{"Origin", "http://" + server.host()}});
  EXPECT_EQ(same.response().status, 101);

  // The route exists, so a plain GET gets a 400 that names the missing header instead of a 404.
  auto not_upgrade = test::http_request(server.port(), "GET", "/xyz/events");
  EXPECT_EQ(not_upgrade.status, 400);
  EXPECT_EQ(not_upgrade.body, "Connection header did not include 'upgrade'");

  WsClient elsewhere(server.port(), "/xyz/todos");
  EXPECT_EQ(elsewhere.response().status, 200);  // not a WebSocket route: answered as HTTP
}

TEST(ServerWriteTimeout, SlowWebSocketClientIsDropped) {
  WsProbe probe;
  ServerOptions options;
  // Short, so that the test ends quickly; the client reads no frame until the handler has
  // finished.
  options.websocket_write_timeout = std::chrono::milliseconds(500);
  test::TestServer server(test_routes(probe), options);
  WsClient ws(server.port(), "/flood");
  ASSERT_EQ(ws.response().status, 101);
  (void)test::eventually([&] { return probe.ended.load(); }, std::chrono::seconds(10));
  EXPECT_TRUE(probe.send_failed);
  // Set somewhat below the 500 ms timeout to leave room for timer inaccuracy, yet high enough to
  // show that the send waited instead of failing at once.
  EXPECT_GE(probe.failed_after_ms.load(), 400);
  EXPECT_TRUE(ws.wait_closed(std::chrono::seconds(30)));
}

// While the thread starts are held (the server's own start-up) the server answers on its first
// I/O and pool threads, over several connections at once, and is destroyed without hanging.
TEST(ServerThreads, ServesAndStopsWhileTheOtherThreadsAreHeld) {
  // As the first local it is destroyed last, so thread starts stay held through the server's whole
  // life, and they are released however the test ends.
  struct HeldStarts {
    HeldStarts() { hold_background_starts(); }
    ~HeldStarts() { release_background_starts(); }
  } held;
  WsProbe probe;
  auto server = std::make_unique<test::TestServer>(test_routes(probe));
  HttpClient a(server->port()), b(server->port());
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(a.request("GET", "/xyz/todos/" + std::to_string(i)).body,
              R"({"code":0,"data":)" + std::to_string(i) + R"(,"message":"ok"})");
    EXPECT_EQ(b.request("POST", "/xyz/tags", {{"Content-Type", "application/json"}}, R"({"name":"t"})").status, 200);
  }
  // Destroyed with both clients still connected and the starts still held, the state in which a
  // shutdown that waits for unstarted threads would hang.
  server.reset();
}

// Handlers that may stall run on a pool of their own: with every thread of it held, and more of
// them waiting, the other routes are still answered.
TEST(ServerThreads, HandlersThatStallNeverHoldUpTheOthers) {
  std::mutex mutex;
  std::condition_variable changed;
  int entered = 0;
  bool released = false;
  Router r;
  r.get(
      "/stall",
      [&](Request&) {
        std::unique_lock lock(mutex);
        ++entered;
        changed.notify_all();
        // Waiting gives up the mutex, so a second handler can enter. Requests that run after the
        // release find the condition true and pass straight through.
        changed.wait(lock, [&] { return released; });
        return ok_json(std::string("stalled"));
      },
      Blocking::may_stall);
  r.get("/quick", [](Request&) { return ok_json(std::string("quick")); });
  ServerOptions options;
  options.worker_threads = 2;
  options.stall_threads = 2;
  auto server = std::make_unique<test::TestServer>(std::move(r), options);
  const std::uint16_t port = server->port();

  std::vector<std::thread> stalled;
  std::atomic<int> stalled_ok{0};
  // Five requests meet two stall threads: two handlers run and three requests wait in the queue.
  for (int i = 0; i < 5; ++i) {
    stalled.emplace_back([&] {
      // These clients are kept waiting through the middle part of the test and need the longer
      // timeout.
      HttpClient client(port, std::chrono::seconds(30));
      if (client.request("GET", "/stall").status == 200) ++stalled_ok;
    });
  }
  {
    std::unique_lock lock(mutex);
    // Makes sure both stall threads are taken before /quick is tried; otherwise the test could
    // pass without any contention.
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return entered == 2; }));
  }
  for (int i = 0; i < 4; ++i) {
    HttpClient client(port, std::chrono::seconds(5));
    EXPECT_EQ(client.request("GET", "/quick").status, 200) << i;
  }
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(entered, 2);  // the pool's two threads, the others queued behind them
    // Changed under the mutex, so a handler cannot check the flag and then miss the notification
    // that follows.
    released = true;
  }
  changed.notify_all();
  // Joining first means that the three queued requests also finish before the count is read and
  // the server is destroyed.
  for (auto& t : stalled) t.join();
  EXPECT_EQ(stalled_ok.load(), 5);
  server.reset();
}

// A route that can answer at once is tried where the request was read; when it passes the
// request on, the pool runs it from the start (a fault included), and an answer given at once
// still passes compression and the HEAD rule.
TEST(ServerThreads, RoutesTriedAtOnceFallBackOnThePool) {
  std::atomic<int> tries{0};
  std::atomic<int> pooled{0};
  std::atomic<bool> kept{false};
  const std::string big(4096, 'k');
  Router r;
  r.get(
      "/kept",
      [&](Request& req) {
        // On the first attempt at_once is true. Returning pass_to_pool sends no answer but makes
        // the server call the same handler again on the pool with at_once false, so the first pass
        // must leave nothing half done.
        if (req.at_once) {
          ++tries;
          return kept ? Response::text(200, big) : Response::pass_to_pool();
        }
        ++pooled;
        kept = true;
        return Response::text(200, "listed");
      },
      Blocking::at_once_first);
  r.get(
      "/boom",
      [](Request& req) -> Response {
        // An exception in the first attempt counts as passing the request on, not as a 500; the
        // second call then gives the answer.
        if (req.at_once) throw std::runtime_error("at once");
        return Response::text(200, "pooled");
      },
      Blocking::at_once_first);
  test::TestServer server(std::move(r));
  HttpClient client(server.port());

  auto first = client.request("GET", "/kept");
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, "listed");
  EXPECT_EQ(tries.load(), 1);
  EXPECT_EQ(pooled.load(), 1);

  auto again = client.request("GET", "/kept", {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.header("Content-Encoding").value_or(""), "gzip");
  // The first request raised both counters to 1. This one raises tries to 2 and leaves pooled at
  // 1, so it was answered in the first attempt.
  EXPECT_EQ(tries.load(), 2);
  EXPECT_EQ(pooled.load(), 1);
  auto head = client.request("HEAD", "/kept");
  // The handler returned the full 4096 bytes; the length is taken from them before the body is
  // dropped.
  EXPECT_EQ(head.header("Content-Length").value_or(""), std::to_string(big.size()));
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(pooled.load(), 1);

  auto boom = client.request("GET", "/boom");
  EXPECT_EQ(boom.status, 200);
  EXPECT_EQ(boom.body, "pooled");
}

// An answer that comes later holds no thread while it is awaited: with one worker and several
// such answers pending, other requests are served; each pending answer is then delivered (from
// another thread, compressed like any answer), and one whose work is dropped gets a 503.
TEST(ServerThreads, AnswersThatComeLaterHoldNoThread) {
  // Guards pending, which handlers fill on the server's side while the test body and the
  // delivering thread read it.
  std::mutex mutex;
  std::vector<Response::Reply> pending;
  Router r;
  r.get("/later", [&](Request&) {
    // The handler returns at once. The function given to deferred receives the Reply, and storing
    // it keeps the request open until someone calls it.
    return Response::deferred([&](Response::Reply reply) {
      std::lock_guard lock(mutex);
      pending.push_back(std::move(reply));
    });
  });
  // The Reply is destroyed uncalled, which must settle the request instead of leaving the client
  // waiting.
  r.get("/dropped", [](Request&) { return Response::deferred([](Response::Reply) {}); });
  r.get("/quick", [](Request&) { return ok_json(std::string("quick")); });
  ServerOptions options;
  // With one worker, a single pending answer that held its thread would make /quick below run into
  // its 5 second timeout.
  options.worker_threads = 1;
  auto server = std::make_unique<test::TestServer>(std::move(r), options);
  const std::uint16_t port = server->port();

  std::vector<std::thread> waiting;
  // Sized before the threads start, so each writes to an element of its own without a lock and
  // without the vector moving.
  std::vector<test::HttpResponse> answers(3);
  for (std::size_t i = 0; i < answers.size(); ++i) {
    // The index is captured by value because the loop changes it while the thread runs.
    waiting.emplace_back([&, i] {
      HttpClient client(port, std::chrono::seconds(30));
      answers[i] = client.request("GET", "/later", {{"Accept-Encoding", "gzip"}});
    });
  }
  ASSERT_TRUE(test::eventually([&] {
    std::lock_guard lock(mutex);
    return pending.size() == answers.size();
  }));
  HttpClient client(port, std::chrono::seconds(5));
  EXPECT_EQ(client.request("GET", "/quick").status, 200);
  EXPECT_EQ(client.request("GET", "/dropped").status, 503);
  std::thread deliverer([&] {
    std::lock_guard lock(mutex);
    for (auto& reply : pending) reply(ok_json(std::string(4096, 'z')));
  });
  deliverer.join();
  for (auto& t : waiting) t.join();
  for (const auto& a : answers) {
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.header("Content-Encoding").value_or(""), "gzip");
  }

  // Still awaited when the server goes: settled then, and the late reply does nothing.
  test::HttpResponse last;
  std::thread last_client([&] {
    HttpClient c(port, std::chrono::seconds(30));
    last = c.request("GET", "/later");
  });
  ASSERT_TRUE(test::eventually([&] {
    std::lock_guard lock(mutex);
    // Replies already called stay in the vector, so the new request is the fourth entry.
    return pending.size() == answers.size() + 1;
  }));
  server.reset();
  last_client.join();
  // Either result is accepted, so a client cannot count on receiving the 503 once shutdown has
  // begun.
  EXPECT_TRUE(last.status == 503 || last.status == 0) << last.status;
  std::lock_guard lock(mutex);
  // The server no longer exists here, so calling the Reply must not reach into anything the server
  // owned.
  pending.back()(ok_json(std::string("too late")));
}

TEST(ServerListen, PortInUseIsReported) {
  WsProbe probe;
  test::TestServer first(test_routes(probe));
  ServerOptions options;
  options.address = "127.0.0.1";
  // Takes the port the first server is listening on, which makes the conflict certain without a
  // fixed number.
  options.port = first.port();
  Server second(std::make_shared<const App>(Router()), options);
  auto r = second.listen();
  // The failure comes back as a value that names the step at which it happened, so a caller can
  // tell a taken port from other errors.
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().step, ListenError::Step::bind);
  EXPECT_FALSE(r.error().message.empty());
}

}  // namespace zub::http::server_test
