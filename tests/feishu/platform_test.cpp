// The open-platform client against the fake open platform: tenant tokens, endpoint discovery and
// its error ladder, the long connection (pings, acknowledgements, fragments, the silence rule,
// connection-ending injections), reconnection, a restart of the platform and TLS.
#include <gtest/gtest.h>

#include <pthread.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>
#include <thread>

#include "feishu/channel.hpp"
#include "feishu/lark_error.hpp"
#include "feishu/token_manager.hpp"
#include "feishu/ws_client.hpp"
#include "http/outbound.hpp"
#include "support/feishu_fake_platform.hpp"
#include "support/silent_listener.hpp"

namespace zub::feishu {
namespace {

using test::eventually;
using test::FakePlatform;

// Client code runs over real loopback sockets against a FakePlatform, whose behaviour is chosen
// with set, whose live connections receive frames through post, and whose records are read with
// log, count and wait_for. SetUp must have run before config is called, because the base URL comes
// from the running fake. Blocking sessions and services run on their own threads, so the test
// thread can inject events and watch the effects. Those threads are stopped and joined before the
// objects they refer to go away. Short units, silence limits and check periods replace the long
// waits of normal operation.
struct PlatformFixture : ::testing::Test {
  // Declared before fake, so it is destroyed after it: the fake platform is handed this
  // directory's path and must be gone before the directory is.
  test::TempDir dir;
  std::unique_ptr<FakePlatform> fake;

  void SetUp() override {
    ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);
    fake = std::make_unique<FakePlatform>(dir.path);
    ASSERT_TRUE(fake->ready());
    fake->add_app("cli_a", "sec_a");
  }

  // Builds a new configuration per call from the fake's present base URL. Passing another secret
  // keeps the same app id, which is how the tests tell a cached token from a fresh request.
  SharedConfig config(const std::string& secret = "sec_a") const {
    return ConfigBuilder().app_id("cli_a").app_secret(secret).base_url(fake->base_url()).build();
  }
};

// A session on its own thread, stopped and joined by the destructor.
struct RunningSession {
  // Shared ownership lets the options copied into the thread and this object hold the same flag.
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  // Set as the thread's last step, after error has been written, so a test that has seen done may
  // read error without a lock.
  std::atomic<bool> done{false};
  std::optional<WsClientError> error;
  std::thread thread;

  // The configuration and options are copied into the thread, but the dispatcher is captured by
  // reference and must outlive this object. Tests therefore declare it before the session, which
  // makes it die later. A stop flag supplied by the caller in options is replaced.
  RunningSession(SharedConfig config, const EventDispatcherHandler& dispatcher, LongConnectionOptions options = {}) {
    options.stop = stop;
    thread = std::thread([this, config, &dispatcher, options] {
      auto r = LarkWsClient::open(config, dispatcher, options);
      if (!r) error = r.error();
      done = true;
    });
  }
  // The flag must be raised before the join, or a session that is still connected would leave the
  // join waiting. Destroying a joinable std::thread instead would terminate the process.
  ~RunningSession() {
    stop->store(true);
    thread.join();
  }
};

TEST_F(PlatformFixture, TenantTokenIsCachedForItsLifetime) {
  std::chrono::steady_clock::time_point now{};
  // The clock is injected and reads now by reference, so moving now forward ages the cache without
  // sleeping.
  TokenManager tokens([&] { return now; });
  fake->set("token_expire", "600");
  auto first = tokens.get_tenant_access_token(*config());
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ(first->rfind("t-fake-cli_a-", 0), 0u);
  // A token is kept for its expiry less 180 seconds: 600 - 180 = 420. At 419 seconds the same
  // token comes back with no second request; one second later a new one is fetched.
  now += std::chrono::seconds(419);
  EXPECT_EQ(*tokens.get_tenant_access_token(*config()), *first);
  EXPECT_EQ(fake->count("tokens"), 1u);
  now += std::chrono::seconds(1);  // 420 s: expired
  EXPECT_NE(*tokens.get_tenant_access_token(*config()), *first);
  EXPECT_EQ(fake->count("tokens"), 2u);
  auto request = fake->log("tokens")[0];
  EXPECT_EQ(request["keys"], "app_id,app_secret");
  EXPECT_EQ(request["authorization"], false);

  // Another base URL, same app id: the same key.
  auto elsewhere = ConfigBuilder().app_id("cli_a").app_secret("sec_a").base_url("http://127.0.0.1:1").build();
  // Nothing is expected to answer at this address, so success shows that the lookup used the app
  // id and found the token fetched from the fake.
  EXPECT_TRUE(tokens.get_tenant_access_token(*elsewhere));
}

// Without waiting: a cached token at once on the caller's thread, a new one asked for on the
// outbound client's thread and cached like any other; a failure comes the same way.
TEST_F(PlatformFixture, TenantTokenWithoutWaiting) {
  TokenManager tokens;
  fake->set("token_expire", "600");
  std::mutex mutex;
  std::vector<std::string> got;  // "<thread name> <token or error>"
  // Runs on either the outbound thread or the caller's, hence the lock around got. Linux thread
  // names fit in 16 bytes with the terminator. The token is cut to its first 13 characters, the
  // constant prefix "t-fake-cli_a-", so that the varying tail does not disturb the comparison.
  auto done = [&](Expected<std::string, LarkAPIError> token) {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    std::lock_guard lock(mutex);
    got.push_back(std::string(name) + " " + (token ? token->substr(0, 13) : token.error().to_string()));
  };
  // Takes the mutex itself, so it must not be called while the test already holds it: std::mutex
  // is not recursive.
  auto count = [&] {
    std::lock_guard lock(mutex);
    return got.size();
  };
  tokens.get_tenant_access_token_async(*config(), done);
  // The first token has to arrive before the next call, otherwise that call would find no cached
  // token and could not answer at once.
  ASSERT_TRUE(eventually([&] { return count() == 1; }));
  tokens.get_tenant_access_token_async(*config(), done);
  // There is no waiting here on purpose: the callback must have run before the call returned.
  EXPECT_EQ(count(), 2u);                                       // cached: at once
  tokens.get_tenant_access_token_async(*config("nope"), done);  // the same app: cached too
  // A new manager has an empty cache, so the wrong secret really reaches the platform and is
  // refused there.
  TokenManager fresh;
  fresh.get_tenant_access_token_async(*config("nope"), done);
  ASSERT_TRUE(eventually([&] { return count() == 4; }));
  char caller[16] = {};
  pthread_getname_np(pthread_self(), caller, sizeof caller);
  std::lock_guard lock(mutex);
  EXPECT_EQ(got, (std::vector<std::string>{"zub-outbound t-fake-cli_a-", std::string(caller) + " t-fake-cli_a-",
                                           std::string(caller) + " t-fake-cli_a-",
                                           "zub-outbound Invalid parameter: app secret invalid"}));
  // Four answers cost two requests: the first fetch and the refused one. The two cached answers
  // caused none.
  EXPECT_EQ(fake->count("tokens"), 2u);
}

TEST_F(PlatformFixture, TenantTokenReplies) {
  TokenManager tokens;
  // Expire 180: returned, cached with lifetime 0, so the next call asks again. Below 180: not cached.
  for (const char* expire : {"180", "100"}) {
    fake->set("token_expire", expire);
    // The count is cumulative over the test, so each round compares with its own starting value.
    // Two calls adding two requests show that the first answer was not reused.
    std::size_t before = fake->count("tokens");
    EXPECT_TRUE(tokens.get_tenant_access_token(*config()));
    EXPECT_TRUE(tokens.get_tenant_access_token(*config()));
    EXPECT_EQ(fake->count("tokens"), before + 2) << expire;
  }
  fake->set("token_expire", "7200");

  // The loop left no token that could still be used, so this request goes out; a live cache entry
  // for cli_a would have been returned whatever the secret.
  auto wrong = tokens.get_tenant_access_token(*config("nope"));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().to_string(), "Invalid parameter: app secret invalid");

  fake->set("token_status", "400");
  // The reply's body decides, not its HTTP status: a 400 that carries a good token still counts as
  // success.
  EXPECT_TRUE(tokens.get_tenant_access_token(
      *ConfigBuilder().app_id("cli_a").app_secret("sec_a").base_url(fake->base_url()).build()));

  // The call before this one cached a token with a long lifetime. A new manager is needed for the
  // broken reply to be seen at all.
  TokenManager fresh;
  fake->set("token_reply", "short");
  auto short_reply = fresh.get_tenant_access_token(*config());
  ASSERT_FALSE(short_reply);
  EXPECT_EQ(short_reply.error().kind, LarkAPIError::Kind::RequestError);
  EXPECT_EQ(short_reply.error().to_string().rfind("HTTP request failed: ", 0), 0u);

  // Nothing listens there.
  auto nowhere = fresh.get_tenant_access_token(*ConfigBuilder().app_id("x").base_url("http://127.0.0.1:1").build());
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error().kind, LarkAPIError::Kind::RequestError);
}

TEST_F(PlatformFixture, PlainHttpOnlyForLoopback) {
  TokenManager tokens;
  // The plain http scheme is refused for a host that is not loopback, and the reason is carried in
  // the error's message.
  auto remote = tokens.get_tenant_access_token(*ConfigBuilder().app_id("x").base_url("http://example.com").build());
  ASSERT_FALSE(remote);
  EXPECT_NE(remote.error().message.find("only for loopback"), std::string::npos);
}

TEST_F(PlatformFixture, EndpointErrorLadder) {
  using K = WsClientError::Kind;
  struct Case {
    const char* rung;
    K kind;
    std::string display;
  };
  const Case cases[] = {
      {"server_error", K::ServerError, "Server error: 1000040343, bad"},
      {"code1", K::ServerError, "Server error: 1, system busy"},
      {"client_error", K::ClientError, "Client error: 99, forbidden"},
      {"no_data", K::UnexpectedResponse, "unexpected response"},
      {"null_data", K::UnexpectedResponse, "unexpected response"},
      {"no_url", K::ServerError, "Server error: 500, No available endpoint"},
      {"empty_url", K::ServerError, "Server error: 500, No available endpoint"},
      {"no_client_config", K::UnexpectedResponse, "unexpected response"},
      {"bad_url", K::UrlParseError, ""},
      {"no_service_id", K::UnexpectedResponse, "unexpected response"},
      {"bad_service_id", K::UnexpectedResponse, "unexpected response"},
      {"array", K::RequestError, "Request error: error decoding response body"},
  };
  for (const auto& c : cases) {
    fake->set("endpoint", c.rung);
    // Discovery is repeated for each setting of the fake. An absent or empty URL counts as a
    // server error with code 500, while a missing client configuration or an unusable service id
    // counts as an unexpected response.
    auto r = discover_endpoint(*config());
    ASSERT_FALSE(r) << c.rung;
    EXPECT_EQ(r.error().kind, c.kind) << c.rung;
    // An empty display means that only the kind is checked, as for the URL parse error.
    if (!c.display.empty()) {
      EXPECT_EQ(r.error().to_string(), c.display) << c.rung;
    }
  }
  fake->set("endpoint", "status500");
  fake->set("service_id", "-7");
  // With this setting discovery must still succeed, and a negative service id is a valid number
  // that has to survive the parsing.
  auto ok = discover_endpoint(*config());
  ASSERT_TRUE(ok) << ok.error().to_string();
  EXPECT_EQ(ok->service_id, -7);
  EXPECT_EQ(ok->ping_interval, 120);
  auto request = fake->log("endpoints").back();
  EXPECT_EQ(request["keys"], "AppID,AppSecret");
  EXPECT_EQ(request["locale"], "zh");
  EXPECT_EQ(request["authorization"], false);
}

// Builds a complete event as JSON. The text lands inside a JSON string that is itself held in a
// JSON string, and it is inserted unescaped, so callers must pass text without quotes or
// backslashes.
std::string message_payload(const std::string& text) {
  return R"({"schema":"2.0","header":{"event_type":"im.message.receive_v1"},"event":{"sender":{"sender_id":{"open_id":"ou_1"}},)"
         R"("message":{"message_id":"om_1","create_time":"1","update_time":"1","chat_id":"oc_1","chat_type":"p2p","message_type":"text","content":"{\"text\":\")" +
         text + R"(\"}"}}})";
}

TEST_F(PlatformFixture, SessionPingsAcknowledgesAndReassembles) {
  // A one-second interval makes the second application ping arrive soon. These pings are binary
  // frames from the client, separate from the WebSocket Pings that the platform sends each 200 ms.
  fake->set("ping_interval", "1");
  fake->set("ws_ping_ms", "200");
  auto [sender, receiver] = bounded_channel<ChannelMessage>(16);
  auto dispatcher = build_channel_dispatcher(sender);
  RunningSession session(config(), dispatcher);

  // The first ping comes at once and is exactly the 22 bytes for service 1; more follow.
  ASSERT_TRUE(fake->wait_for("pings", 1));
  EXPECT_EQ(fake->log("pings")[0]["hex"], "08 00 10 00 18 01 20 00 2A 0C 0A 04 74 79 70 65 12 04 70 69 6E 67");
  ASSERT_TRUE(fake->wait_for("pings", 2));
  // WebSocket Pings are answered with Pongs of the same data.
  ASSERT_TRUE(fake->wait_for("pongs", 1));
  EXPECT_EQ(fake->log("pongs")[0]["data"].get<std::string>().rfind("fp-", 0), 0u);

  // One event: one ack, equal to the frame with the 35-byte payload and biz_rt last.
  auto injected = fake->post("/_fake/events", {{"app_id", "cli_a"}, {"text", "hello"}});
  // Waiting for the record comes before reading index 0, since the acknowledgement is sent from
  // the session's thread after post has returned.
  ASSERT_TRUE(fake->wait_for("acks", 1));
  auto ack = fake->log("acks")[0];
  EXPECT_EQ(ack["payload"], R"({"code":200,"headers":{},"data":[]})");
  EXPECT_EQ(ack["method"], 1);
  EXPECT_EQ(ack["service"], 1);
  EXPECT_EQ(ack["log_id_new"].get<std::string>().rfind("lid-", 0), 0u);
  auto headers = ack["headers"];
  ASSERT_EQ(headers.size(), 6u);
  EXPECT_EQ(headers[0][0], "type");
  // Headers keep their order, so message_id is at index 1 and must match the injected event;
  // biz_rt is appended at index 5.
  EXPECT_EQ(headers[1][1], injected["message_id"]);
  EXPECT_EQ(headers[5][0], "biz_rt");
  auto got = receiver.receive_for(std::chrono::seconds(10));
  ASSERT_TRUE(got.value);
  EXPECT_EQ(got.value->content, "hello");
  EXPECT_EQ(got.value->sender_open_id, "ou_owner");

  // Three fragments sent as 2, 0, 1: one dispatch, one ack (for the last one sent, seq 1).
  fake->post("/_fake/events",
             {{"app_id", "cli_a"}, {"payload", message_payload("fragmented")}, {"fragments", 3}, {"order", {2, 0, 1}}});
  ASSERT_TRUE(fake->wait_for("acks", 2));
  got = receiver.receive_for(std::chrono::seconds(10));
  ASSERT_TRUE(got.value);
  EXPECT_EQ(got.value->content, "fragmented");
  // The acknowledgement copies the headers of the fragment that completed the message. Fragment 1
  // arrives last in the order 2, 0, 1, so the value at index 3, the seq header, is "1". The
  // earlier fragments got no acknowledgement, or this entry would be one of theirs.
  auto frag_ack = fake->log("acks")[1];
  EXPECT_EQ(frag_ack["headers"][3][1], "1");

  // Negative injections: a card data frame, a frame without payload, method 7, unknown event.
  fake->post("/_fake/events", {{"app_id", "cli_a"}, {"type", "card"}});
  fake->post("/_fake/events", {{"app_id", "cli_a"}, {"no_payload", true}});
  fake->post("/_fake/events", {{"app_id", "cli_a"}, {"method", 7}});
  fake->post("/_fake/events",
             {{"app_id", "cli_a"},
              {"payload", R"({"schema":"2.0","header":{"event_type":"im.chat.member.bot.added_v1"},"event":{}})"}});
  // The first three injections must go unanswered. The third acknowledgement then belongs to the
  // unknown event, which is still acknowledged although no handler took it.
  ASSERT_TRUE(fake->wait_for("acks", 3));
  auto unknown_ack = fake->log("acks")[2];
  EXPECT_EQ(unknown_ack["headers"].size(), 5u);  // handler failed: no biz_rt
  // An acknowledgement that should not exist can be noticed only by giving it time to arrive.
  // After the pause the count must still be 3 and the session must still be running, so none of
  // these frames ended the connection.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(fake->count("acks"), 3u);
  EXPECT_FALSE(session.done);
}

TEST_F(PlatformFixture, ConnectionEndingInjections) {
  fake->set("ws_ping_ms", "200");
  auto dispatcher = EventDispatcherHandler::builder().build();
  // Each action must end the session by itself, including the one called pong. The RunningSession
  // is local to the round, so its thread is joined before the next action is tried.
  for (const char* action : {"close", "close_empty", "text", "garbage", "tcp_drop", "pong"}) {
    // The connection of the round before is gone first, so the action reaches this round's.
    ASSERT_TRUE(eventually([&] { return fake->open_connections() == 0; })) << action;
    RunningSession session(config(), dispatcher);
    ASSERT_TRUE(eventually([&] { return fake->open_connections() == 1; })) << action;
    fake->post("/_fake/ws", {{"action", action}});
    ASSERT_TRUE(eventually([&] { return session.done.load(); })) << action;
    EXPECT_FALSE(session.error) << action;  // open reports success once a connection was made
  }
}

TEST_F(PlatformFixture, ACloseFrameEndsTheConnectionAtOnceThoughTcpStaysOpen) {
  // The platform's WebSocket Pings would keep the connection alive for minutes: only the Close
  // frame can end it here.
  fake->set("ws_ping_ms", "200");
  auto dispatcher = EventDispatcherHandler::builder().build();
  std::optional<WsClientError> cause;
  LongConnectionOptions options;
  // The cause is stored by the callback and read after done is true, when open has returned. It is
  // declared ahead of the session so that it outlives the thread.
  options.on_ended = [&cause](const WsClientError& e) { cause = e; };
  RunningSession session(config(), dispatcher, options);
  ASSERT_TRUE(eventually([&] { return fake->open_connections() == 1; }));
  const auto sent = std::chrono::steady_clock::now();
  fake->post("/_fake/ws", {{"action", "close_hold"}});
  // Ended by the Close, not by the Pings' end minutes later; the bound only ends a hang.
  ASSERT_TRUE(eventually([&] { return session.done.load(); }, std::chrono::seconds(30)));
  EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(30));
  ASSERT_TRUE(cause);
  // The end must be reported as a closed connection that still carries the close frame, since the
  // code and reason in the description are taken from it.
  EXPECT_EQ(cause->kind, WsClientError::Kind::ConnectionClosed);
  ASSERT_TRUE(cause->close_frame);
  EXPECT_EQ(cause->close_frame->code, 1000);
  EXPECT_EQ(describe_connection_end(*cause), "closed by the platform: code 1000, reason \"bye\"");
}

TEST_F(PlatformFixture, EndsOfAConnectionAreLoggedWithTheirCauseAtTheirLevel) {
  struct Case {
    const char* action;  // empty: the platform falls silent
    const char* line;
  } cases[] = {
      {"close",
       "INFO zub::feishu::channel: WebSocket: connection closed normally (closed by the platform: code 1000, "
       "reason \"bye\"), reconnecting..."},
      {"close_hold",
       "INFO zub::feishu::channel: WebSocket: connection closed normally (closed by the platform: code "
       "1000, reason \"bye\"), reconnecting..."},
      {"close_empty",
       "WARN zub::feishu::channel: WebSocket: connection lost (unexpected response: Close frame "
       "without a status code), reconnecting..."},
      {"garbage", "WARN zub::feishu::channel: WebSocket: connection lost (Frame decode error: "},
      {"text",
       "WARN zub::feishu::channel: WebSocket: connection lost (unexpected response: a text message), "
       "reconnecting..."},
      {"",
       "WARN zub::feishu::channel: WebSocket: connection lost (timed out: no Ping from the platform for more than "
       "1s), reconnecting..."},
  };
  // Reconnect waits are counted in units. With 10 ms instead of the usual length, the second
  // connection follows quickly in each round.
  ReconnectPolicy policy;
  policy.unit = std::chrono::milliseconds(10);
  for (const auto& c : cases) {
    const bool silent = std::string(c.action).empty();
    // In the silent case the Pings are switched off so that the one-second limit runs out. In the
    // others a Ping each 200 ms stays well inside it, which leaves the injected action as the
    // cause of the end.
    fake->set("ws_ping_ms", silent ? "0" : "200");
    LongConnectionOptions options;
    options.silence_limit = std::chrono::seconds(1);
    options.check_period = std::chrono::milliseconds(100);
    FeishuChannelService service(FeishuConfig{"cli_a", "sec_a"}, options, policy, fake->base_url());
    auto [sender, receiver] = bounded_channel<ChannelMessage>(4);
    // The platform counts connections over the whole test, so a round needs its own starting
    // point: before + 1 is this service's first connection, before + 2 its reconnection.
    const std::size_t before = fake->count("connections");
    testing::internal::CaptureStdout();
    // The sender is a structured binding and is copied through an init-capture, which gives the
    // thread its own handle. The result of listen is dropped because the log is what is being
    // checked.
    std::thread listening([&service, sender = sender] { (void)service.listen(sender); });
    // The outcome is kept in a variable rather than asserted here: a fatal assertion would return
    // while the thread is still joinable and end the process.
    bool reconnected = false;
    if (fake->wait_for("connections", before + 1)) {
      if (!silent) fake->post("/_fake/ws", {{"action", c.action}});
      reconnected = fake->wait_for("connections", before + 2);
    }
    service.stop();
    // The join must come before the captured output is read, so that no log line is still being
    // written.
    listening.join();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(reconnected) << c.action;
    // The expected text begins with the level, so a right cause logged at the wrong level fails
    // too. The garbage row stops before the decoder's own wording.
    EXPECT_NE(out.find(c.line), std::string::npos) << c.action << "\n" << out;
  }
}

// A frame that breaks the WebSocket protocol, from a platform that then neither reads nor closes
// TCP: zub sends Close, closes the socket itself within about a second, logs the cause at WARN and
// reconnects after the usual wait, whatever the ping interval (120 s here).
TEST_F(PlatformFixture, AProtocolErrorEndsTheConnectionAtOnceWithItsCause) {
  struct Case {
    const char* action;
    const char* cause;
  } cases[] = {
      {"bad_length", "WebSocket error: message too big: more than "},
      {"rsv1",
       "WebSocket error: protocol error: The WebSocket frame contained illegal reserved bits (sent Close 1002)"},
      {"stray_continuation",
       "WebSocket error: protocol error: The WebSocket continuation frame was unexpected (sent Close 1002)"},
      {"bad_opcode",
       "WebSocket error: protocol error: The WebSocket frame contained an illegal opcode (sent Close 1002)"},
  };
  ReconnectPolicy policy;
  policy.unit = std::chrono::milliseconds(250);  // the wait before the second attempt: 500 ms
  fake->set("ping_interval", "120");
  for (const auto& c : cases) {
    // Default options keep the silence rule at its normal length, so it cannot stand in for the
    // quick end that this test asks for.
    FeishuChannelService service(FeishuConfig{"cli_a", "sec_a"}, LongConnectionOptions{}, policy, fake->base_url());
    auto [sender, receiver] = bounded_channel<ChannelMessage>(4);
    const std::size_t before = fake->count("connections");
    testing::internal::CaptureStdout();
    std::thread listening([&service, sender = sender] { (void)service.listen(sender); });
    // Stays empty when no second connection appears, which separates "did not reconnect" from
    // "took too long". The check is put off until the thread has been joined.
    std::optional<std::chrono::steady_clock::duration> took;
    if (fake->wait_for("connections", before + 1)) {
      const auto sent = std::chrono::steady_clock::now();
      fake->post("/_fake/ws", {{"action", c.action}});
      if (fake->wait_for("connections", before + 2, std::chrono::seconds(60)))
        took = std::chrono::steady_clock::now() - sent;
    }
    service.stop();
    listening.join();
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(took) << c.action << "\n" << out;
    // Within the close bound (1 s) and the back-off wait (500 ms), not at the next Ping 120 s
    // later; the bound leaves room for any loaded machine.
    EXPECT_LT(*took, std::chrono::seconds(30)) << c.action;
    EXPECT_NE(out.find(std::string("WARN zub::feishu::channel: WebSocket: connection lost (") + c.cause),
              std::string::npos)
        << c.action << "\n"
        << out;
    // A later attempt to write to the ended connection must not add a send failure to the log
    // beside the real cause.
    EXPECT_EQ(out.find("Failed to send"), std::string::npos) << c.action << "\n" << out;
  }
}

TEST_F(PlatformFixture, SilentServerIsGivenUp) {
  fake->set("ws_ping_ms", "0");  // no WebSocket Pings at all
  auto dispatcher = EventDispatcherHandler::builder().build();
  LongConnectionOptions options;
  options.silence_limit = std::chrono::seconds(2);
  options.check_period = std::chrono::milliseconds(100);
  // Taken before the session starts, so the measured time includes connecting and the lower bound
  // of 2 seconds holds even when the connection is made slowly. An earlier end would mean that the
  // limit was not honoured.
  auto started = std::chrono::steady_clock::now();
  RunningSession session(config(), dispatcher, options);
  ASSERT_TRUE(eventually([&] { return session.done.load(); }));
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
}

TEST_F(PlatformFixture, ReconnectsWithGrowingWaitsAndGivesUp) {
  // Discovery fails each time, so no connection is made and each attempt uses up the budget. That
  // is why listen can be called on this thread: it returns by itself.
  fake->set("endpoint", "client_error");
  ReconnectPolicy policy;
  policy.unit = std::chrono::milliseconds(10);
  FeishuChannelService service(FeishuConfig{"cli_a", "sec_a"}, {}, policy, fake->base_url());
  auto [sender, receiver] = bounded_channel<ChannelMessage>(4);
  testing::internal::CaptureStdout();
  auto result = service.listen(sender);
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "WebSocket: exceeded max reconnect attempts");
  auto calls = fake->log("endpoints");
  ASSERT_EQ(calls.size(), 10u);
  // Waits of 2, 4, 8, 16, 32, 64, 64, 64, 64 units between the attempts.
  const long long units[] = {2, 4, 8, 16, 32, 64, 64, 64, 64};
  for (std::size_t i = 1; i < calls.size(); ++i)
    EXPECT_GE(calls[i]["t_ms"].get<long long>() - calls[i - 1]["t_ms"].get<long long>(), units[i - 1] * 10) << i;
  // The log gives the number of units as seconds, so it says 2s here although the real wait is 20
  // ms.
  EXPECT_NE(out.find("WebSocket: reconnect attempt 2/10 in 2s"), std::string::npos) << out;
  EXPECT_NE(out.find("WebSocket: reconnect attempt 10/10 in 64s"), std::string::npos);
  EXPECT_NE(out.find("WebSocket: connection error: Client error: 99, forbidden"), std::string::npos);
  EXPECT_NE(out.find("WebSocket: exceeded max reconnect attempts (10)"), std::string::npos);
  EXPECT_EQ(out.find("sec_a"), std::string::npos);  // the secret never reaches a log line

  // The last flag selects webhook mode, in which listen returns an error without asking for an
  // endpoint.
  FeishuChannelService webhook(FeishuConfig{"cli_a", "sec_a", false, true});
  EXPECT_EQ(webhook.listen(sender).error(), "Webhook mode not yet implemented -- use websocket mode");
}

TEST_F(PlatformFixture, SurvivesARestartOfThePlatformAndStops) {
  fake->set("ws_ping_ms", "200");
  // The port is remembered because the service keeps the base URL it was built with; the second
  // platform must be reachable at the same address.
  std::uint16_t port = fake->port();
  ReconnectPolicy policy;
  policy.unit = std::chrono::milliseconds(50);
  auto service = std::make_shared<FeishuChannelService>(FeishuConfig{"cli_a", "sec_a"}, LongConnectionOptions{}, policy,
                                                        fake->base_url());
  auto [sender, receiver] = bounded_channel<ChannelMessage>(4);
  // Filled on the listener thread and read after the join. The optional shows whether listen
  // returned at all, apart from what it returned.
  std::optional<Expected<void, std::string>> result;
  std::thread listener([&, s = std::move(sender)] { result.emplace(service->listen(s)); });

  ASSERT_TRUE(eventually([&] { return fake->open_connections() == 1; }));
  // The old process has to release the port first: make_unique starts the new platform before the
  // assignment destroys the old object.
  fake->kill();
  fake = std::make_unique<FakePlatform>(dir.path, FakePlatform::Options{port});
  ASSERT_TRUE(fake->ready());
  // The app and the Ping period are set again for the new platform. Meanwhile the service keeps
  // retrying, with waits of up to 64 × 50 ms = 3.2 seconds.
  fake->add_app("cli_a", "sec_a");
  fake->set("ws_ping_ms", "200");
  ASSERT_TRUE(eventually([&] { return fake->open_connections() == 1; }));
  fake->post("/_fake/events", {{"app_id", "cli_a"}, {"text", "after restart"}});
  auto got = receiver.receive_for(std::chrono::seconds(20));
  ASSERT_TRUE(got.value);
  EXPECT_EQ(got.value->content, "after restart");

  service->stop();
  listener.join();
  ASSERT_TRUE(result);
  // A requested stop also comes back as an error, with its own text, so a caller can tell it from
  // running out of attempts.
  EXPECT_EQ(result->error(), "WebSocket: listener stopped");
}

TEST_F(PlatformFixture, BudgetStartsAgainAfterAStableConnection) {
  fake->set("ws_ping_ms", "100");
  ReconnectPolicy policy;
  policy.unit = std::chrono::milliseconds(10);
  // With a budget of two, the four closes below would exhaust it unless a connection that lasted
  // 150 ms resets the count.
  policy.max_attempts = 2;
  policy.stable_after = std::chrono::milliseconds(150);
  FeishuChannelService service(FeishuConfig{"cli_a", "sec_a"}, {}, policy, fake->base_url());
  auto [sender, receiver] = bounded_channel<ChannelMessage>(4);
  std::atomic<bool> ended{false};
  std::thread listener([&, s = std::move(sender)] {
    (void)service.listen(s);
    ended = true;
  });
  // Four connections that each stayed up long enough: two attempts would otherwise be spent.
  for (std::size_t i = 1; i <= 4; ++i) {
    ASSERT_TRUE(fake->wait_for("connections", i)) << i;
    ASSERT_TRUE(eventually([&] { return fake->open_connections() == 1; }));
    // The 300 ms stay is twice the stable limit, which leaves room for the service and the fake to
    // see the connection begin at slightly different moments.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    fake->post("/_fake/ws", {{"action", "close"}});
  }
  ASSERT_TRUE(fake->wait_for("connections", 5));
  // Checked before stop, because stopping also makes listen return and would set the flag.
  EXPECT_FALSE(ended);
  service.stop();
  listener.join();
}

TEST_F(PlatformFixture, OversizedMessageEndsTheConnection) {
  auto endpoint = discover_endpoint(*config());
  ASSERT_TRUE(endpoint);
  http::WsClientOptions options;
  options.max_message = 200;
  // Connects directly to the discovered URL, without LarkWsClient, so that a small message limit
  // can be set and the raw result inspected.
  auto ws = http::WsConnection::connect(endpoint->url, options);
  ASSERT_TRUE(ws) << ws.error();
  ASSERT_TRUE(eventually([&] { return fake->open_connections() == 1; }));
  fake->post("/_fake/events", {{"app_id", "cli_a"}, {"text", std::string(1000, 'x')}});
  std::optional<http::WsMessage> m;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Pings are handed out as messages as well, and a quiet 100 ms yields no value. Both are passed
  // over until another kind arrives or ten seconds are up.
  while (std::chrono::steady_clock::now() < deadline) {
    m = (*ws)->next(std::chrono::milliseconds(100));
    if (m && m->kind != http::WsMessage::Kind::ping) break;
  }
  ASSERT_TRUE(m);
  EXPECT_EQ(m->kind, http::WsMessage::Kind::error);
  // The limit is 200 bytes and the text alone has 1000. The connection error arrives as a message
  // whose data names the limit and the Close code sent.
  EXPECT_EQ(m->data, "message too big: more than 200 bytes (sent Close 1009)");
}

TEST(SilentServer, RequestsAndConnectsTimeOut) {
  ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);
  test::SilentListener silent;
  http::HttpsClientOptions options;
  options.timeout = std::chrono::milliseconds(300);
  http::HttpsClient client(options);
  // The 300 ms limit has to end a request that gets no reply, with the plain text "timed out" as
  // its error.
  auto r = client.send({"POST", "http://127.0.0.1:" + std::to_string(silent.port) + "/x", {}, "{}"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "timed out");

  http::WsClientOptions ws_options;
  ws_options.connect_timeout = std::chrono::milliseconds(300);
  // The connect limit must end the attempt in the same way, and with the same text as the HTTP
  // client, when no WebSocket session comes about.
  auto ws = http::WsConnection::connect("ws://127.0.0.1:" + std::to_string(silent.port) + "/ws", ws_options);
  ASSERT_FALSE(ws);
  EXPECT_EQ(ws.error(), "timed out");
}

TEST(OutboundUrls, LoopbackRuleAndProxyChoice) {
  EXPECT_TRUE(http::parse_outbound_url("http://localhost:8/a?b=c"));
  EXPECT_TRUE(http::parse_outbound_url("ws://127.0.0.5/ws"));
  EXPECT_TRUE(http::parse_outbound_url("http://[::1]:9/"));
  EXPECT_FALSE(http::parse_outbound_url("http://10.0.0.1/"));
  EXPECT_FALSE(http::parse_outbound_url("ws://example.com/ws"));
  EXPECT_FALSE(http::parse_outbound_url("ftp://localhost/"));
  EXPECT_FALSE(http::parse_outbound_url("https://user:pw@example.com/"));
  auto u = http::parse_outbound_url("https://open.example.com/open-apis/x?y=1");
  ASSERT_TRUE(u);
  // No port is given in the URL, so the scheme supplies 443. The target keeps the query, since
  // both go into the request line.
  EXPECT_EQ(u->port, 443);
  EXPECT_EQ(u->target, "/open-apis/x?y=1");

  ::setenv("HTTPS_PROXY", "http://u:p@proxy.local:3128", 1);
  ::setenv("NO_PROXY", "127.0.0.1,.internal.example", 1);
  auto p = http::choose_proxy(*u);
  ASSERT_TRUE(p);
  // There are two layers: the outer one fails when no choice could be made, and the inner one is
  // empty when the connection should be direct.
  ASSERT_TRUE(p->has_value());
  EXPECT_EQ((*p)->host, "proxy.local");
  EXPECT_EQ((*p)->port, 3128);
  // The user and password in the proxy URL are turned into a ready authorization value, separate
  // from the host and port.
  EXPECT_EQ((*p)->authorization, "Basic dTpw");
  // A NO_PROXY entry with a leading dot covers hosts below that domain, so this host connects
  // directly although a proxy is set.
  EXPECT_FALSE(http::choose_proxy(*http::parse_outbound_url("https://a.internal.example/"))->has_value());
  ::unsetenv("HTTPS_PROXY");
  ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);
}

// Same arrangement as PlatformFixture, but the fake also serves TLS with a certificate made for
// the test. The fake receives a plain pointer to the certificate, so the member order matters:
// fake is destroyed first, then cert, then the directory that was used for both.
struct TlsFixture : ::testing::Test {
  test::TempDir dir;
  std::unique_ptr<test::TestCertificate> cert;
  std::unique_ptr<FakePlatform> fake;

  void SetUp() override {
    ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);
    cert = std::make_unique<test::TestCertificate>(dir.path);
    // Checked before the fake is built, so a missing openssl shows up as its own message rather
    // than as a platform that fails to start.
    ASSERT_TRUE(cert->ok) << "openssl could not make the test certificate";
    fake = std::make_unique<FakePlatform>(dir.path, FakePlatform::Options{0, cert.get(), 0});
    ASSERT_TRUE(fake->ready());
    fake->add_app("cli_a", "sec_a");
    fake->set("ws_ping_ms", "200");
  }

  // The extra authority is put into the HTTP client that the configuration carries. Without it the
  // client knows just its default authorities, and the test certificate does not verify.
  SharedConfig config(bool trust) const {
    http::HttpsClientOptions options;
    options.tls.extra_ca_file = trust ? cert->cert.string() : std::string();
    return ConfigBuilder()
        .app_id("cli_a")
        .app_secret("sec_a")
        .base_url(fake->tls_base_url())
        .http_client(std::make_shared<const http::HttpsClient>(options))
        .build();
  }
};

TEST_F(TlsFixture, LongConnectionOverTls) {
  auto [sender, receiver] = bounded_channel<ChannelMessage>(4);
  auto dispatcher = build_channel_dispatcher(sender);
  TokenManager tokens;
  EXPECT_TRUE(tokens.get_tenant_access_token(*config(true)));
  // The session is given nothing but this configuration, so its extra authority has to serve both
  // the endpoint request and the WebSocket that follows.
  RunningSession session(config(true), dispatcher);
  ASSERT_TRUE(eventually([&] { return fake->open_connections() == 1; }));
  EXPECT_EQ(fake->log("connections")[0]["tls"], true);
  fake->post("/_fake/events", {{"app_id", "cli_a"}, {"text", "over tls"}});
  auto got = receiver.receive_for(std::chrono::seconds(20));
  ASSERT_TRUE(got.value);
  EXPECT_EQ(got.value->content, "over tls");
  ASSERT_TRUE(fake->wait_for("acks", 1));
}

TEST_F(TlsFixture, AProtocolErrorOverTlsEndsTheConnectionWithinTheCloseBound) {
  auto [sender, receiver] = bounded_channel<ChannelMessage>(4);
  auto dispatcher = build_channel_dispatcher(sender);
  std::optional<WsClientError> cause;
  LongConnectionOptions options;
  options.on_ended = [&cause](const WsClientError& e) { cause = e; };
  RunningSession session(config(true), dispatcher, options);
  ASSERT_TRUE(eventually([&] { return fake->open_connections() == 1; }));
  const auto sent = std::chrono::steady_clock::now();
  fake->post("/_fake/ws", {{"action", "rsv1"}});
  ASSERT_TRUE(eventually([&] { return session.done.load(); }, std::chrono::seconds(60)));
  // Within the close bound, not at the next Ping 120 s later.
  EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(30));
  // The close must not lose the cause: the callback still has to receive the original protocol
  // error and the Close code that was sent.
  ASSERT_TRUE(cause);
  EXPECT_EQ(describe_connection_end(*cause),
            "WebSocket error: protocol error: The WebSocket frame contained illegal reserved bits (sent Close 1002)");
}

TEST_F(TlsFixture, UnknownAuthorityIsRefused) {
  // Without ZUB_EXTRA_CA_FILE the test authority is unknown.
  ASSERT_EQ(std::getenv("ZUB_EXTRA_CA_FILE"), nullptr);
  auto defaults = ConfigBuilder().app_id("cli_a").app_secret("sec_a").base_url(fake->tls_base_url()).build();
  TokenManager tokens;
  auto token = tokens.get_tenant_access_token(*defaults);
  ASSERT_FALSE(token);
  EXPECT_NE(token.error().message.find("certificate verify failed"), std::string::npos) << token.error().message;
  auto endpoint = LarkWsClient::open(defaults, EventDispatcherHandler::builder().build());
  ASSERT_FALSE(endpoint);
  // The failure happens while asking for the endpoint, before any WebSocket exists, so the kind is
  // a request error.
  EXPECT_EQ(endpoint.error().kind, WsClientError::Kind::RequestError);

  // The endpoint found over trusted TLS, the WebSocket over an untrusted one: WebSocketError.
  auto found = discover_endpoint(*config(true));
  ASSERT_TRUE(found) << found.error().to_string();
  // Default options carry no extra authority, so the handshake fails although discovery over the
  // same certificate has just succeeded. Each connection is verified on its own.
  http::WsClientOptions untrusted;
  auto ws = http::WsConnection::connect(found->url, untrusted);
  ASSERT_FALSE(ws);
  EXPECT_NE(ws.error().find("certificate verify failed"), std::string::npos) << ws.error();
}

}  // namespace
}  // namespace zub::feishu
