// The session's frame handling without a network: fragment reassembly (order, time to live,
// bounds), which frames are dispatched and acknowledged, and the state machine.
#include <gtest/gtest.h>

#include "feishu/ws_client.hpp"

namespace zub::feishu {
namespace {

struct Clock {
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  CacheClock fn() {
    return [this] { return now; };
  }
};

struct SessionFixture : ::testing::Test {
  Clock clock;
  LongConnectionOptions options;
  std::vector<std::string> dispatched;
  bool fail = false;
  EventDispatcherHandler dispatcher;
  std::unique_ptr<LarkWsClient> client;

  SessionFixture() {
    options.clock = clock.fn();
    dispatcher =
        std::move(*EventDispatcherHandler::builder().register_p2_im_message_receive_v1(
                      [this](const P2ImMessageReceiveV1& e) { dispatched.push_back(e.event.message.content); }))
            .build();
    client = std::make_unique<LarkWsClient>(dispatcher, options);
    (void)client->state_machine().handle_event(WebSocketStateMachine::Event::StartConnection);
    (void)client->state_machine().handle_event(WebSocketStateMachine::Event::ConnectionEstablished);
  }

  static Frame data_frame(const std::string& id, std::uint64_t sum, std::uint64_t seq,
                          std::optional<std::string> payload, const std::string& type = "event") {
    Frame f;
    f.seq_id = 10 + seq;
    f.log_id = 99;
    f.service = 3;
    f.method = 1;
    f.headers = {{"type", type},
                 {"message_id", id},
                 {"sum", std::to_string(sum)},
                 {"seq", std::to_string(seq)},
                 {"trace_id", "tr"}};
    f.payload = std::move(payload);
    f.log_id_new = "lid";
    return f;
  }
};

std::string event_with_text(const std::string& text) {
  return R"({"schema":"2.0","header":{"event_type":"im.message.receive_v1"},"event":{"sender":{"sender_id":{"open_id":"o"}},)"
         R"("message":{"message_id":"m","create_time":"1","update_time":"1","chat_id":"c","chat_type":"p2p","message_type":"post","content":")" +
         text + R"("}}})";
}

TEST_F(SessionFixture, FragmentsOutOfOrderAreDispatchedOnceWhenComplete) {
  std::string payload = event_with_text("hello");
  std::size_t third = payload.size() / 3;
  std::string parts[3] = {payload.substr(0, third), payload.substr(third, third), payload.substr(2 * third)};
  EXPECT_FALSE(client->handle_frame(data_frame("m1", 3, 2, parts[2])));
  EXPECT_FALSE(client->handle_frame(data_frame("m1", 3, 0, parts[0])));
  auto ack = client->handle_frame(data_frame("m1", 3, 1, parts[1]));
  ASSERT_TRUE(ack);
  EXPECT_EQ(dispatched, std::vector<std::string>{"hello"});
  // The ack is the completing frame with its own headers, plus biz_rt.
  EXPECT_EQ(ack->seq_id, 11u);
  EXPECT_EQ(frame_header(*ack, "seq"), "1");
  EXPECT_EQ(ack->headers.back().key, "biz_rt");
  EXPECT_EQ(*ack->payload, kAckPayload);
  // The completed entry stays: the completing fragment again completes it again.
  EXPECT_TRUE(client->handle_frame(data_frame("m1", 3, 1, parts[1])));
  EXPECT_EQ(dispatched.size(), 2u);
}

TEST_F(SessionFixture, FragmentTimeToLiveAndRefusals) {
  EXPECT_FALSE(client->combine("a", 2, 0, "x"));
  clock.now += std::chrono::milliseconds(5001);
  EXPECT_FALSE(client->combine("a", 2, 1, "y"));  // a new entry: slot 0 is missing again
  EXPECT_EQ(client->combine("a", 2, 0, "x"), "xy");

  EXPECT_FALSE(client->combine("b", 2, 2, "x"));  // seq not below sum
  EXPECT_FALSE(client->combine("b", 2, 1, "y"));
  EXPECT_FALSE(client->combine("b", 2, 0, ""));      // an empty fragment fills no slot
  EXPECT_FALSE(client->combine("b", 3, 5, "z"));     // beyond the stored list
  EXPECT_EQ(client->combine("b", 9, 0, "x"), "xy");  // the first sum seen decides
}

TEST_F(SessionFixture, FragmentBoundsDropHostileMessages) {
  // A sum of 2^64-1 or above the part limit makes no slots at all.
  EXPECT_FALSE(client->combine("huge", 18446744073709551615ull, 0, "x"));
  EXPECT_FALSE(client->combine("huge", 1025, 0, "x"));
  EXPECT_FALSE(client->combine("huge", 2, 1, "y"));  // nothing was stored for it
  EXPECT_EQ(client->combine("huge", 2, 0, "x"), "xy");

  LongConnectionOptions small = options;
  small.max_message_bytes = 10;
  LarkWsClient bounded(dispatcher, small);
  EXPECT_FALSE(bounded.combine("big", 3, 0, "123456"));
  EXPECT_FALSE(bounded.combine("big", 3, 1, "789012"));  // over 10 bytes: dropped
  EXPECT_FALSE(bounded.combine("big", 3, 2, "3"));       // starts afresh, incomplete
}

TEST_F(SessionFixture, ADroppedMessageIsLoggedOnceHoweverManyPartsCome) {
  testing::internal::CaptureStdout();
  for (std::uint64_t seq = 0; seq < 1025; ++seq) EXPECT_FALSE(client->combine("many", 1025, seq, "x"));
  LongConnectionOptions small = options;
  small.max_message_bytes = 4;
  LarkWsClient bounded(dispatcher, small);
  for (std::uint64_t seq = 0; seq < 40; ++seq) EXPECT_FALSE(bounded.combine("fat", 40, seq, "xxx"));
  // A drop is remembered as long as its parts keep coming within the fragments' time to live.
  clock.now += std::chrono::milliseconds(5001);
  EXPECT_FALSE(client->combine("many", 1025, 0, "x"));
  const std::string out = testing::internal::GetCapturedStdout();
  auto count = [&](const std::string& text) {
    std::size_t n = 0;
    for (auto at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("Dropping message many: 1025 fragments is more than 1024"), 2u) << out;
  EXPECT_EQ(count("Dropping message fat: its fragments exceed 4 bytes"), 1u) << out;
}

TEST_F(SessionFixture, WhichFramesAreAcknowledged) {
  // Not "event": neither dispatched nor acknowledged.
  EXPECT_FALSE(client->handle_frame(data_frame("c", 1, 0, event_with_text("x"), "card")));
  // No payload: dropped.
  EXPECT_FALSE(client->handle_frame(data_frame("e", 1, 0, std::nullopt)));
  // Handler failure: acknowledged without biz_rt.
  auto failed = client->handle_frame(data_frame("f", 1, 0, "not json"));
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->headers.size(), 5u);
  EXPECT_EQ(*failed->payload, kAckPayload);
  // Two frames with one id and sum 1 are independent.
  EXPECT_TRUE(client->handle_frame(data_frame("same", 1, 0, event_with_text("1"))));
  EXPECT_TRUE(client->handle_frame(data_frame("same", 1, 0, event_with_text("2"))));
  EXPECT_EQ(dispatched, (std::vector<std::string>{"1", "2"}));
  // sum 0 uses the payload as it is.
  EXPECT_TRUE(client->handle_frame(data_frame("zero", 0, 0, event_with_text("3"))));
}

TEST(StateMachine, Transitions) {
  using S = WebSocketStateMachine::State;
  using E = WebSocketStateMachine::Event;
  WebSocketStateMachine m;
  auto bad = m.handle_event(E::DataReceived);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "Invalid state transition from Initial with event DataReceived");
  EXPECT_TRUE(m.handle_event(E::StartConnection));
  EXPECT_TRUE(m.handle_event(E::ConnectionEstablished));
  EXPECT_TRUE(m.handle_event(E::DataReceived));
  EXPECT_EQ(m.state(), S::Connected);
  EXPECT_TRUE(m.handle_event(E::RequestDisconnect));
  EXPECT_TRUE(m.handle_event(E::ConnectionClosed, http::WsCloseFrame{1000, "bye"}));
  EXPECT_EQ(m.state(), S::Disconnected);
  EXPECT_EQ(m.reason()->reason, "bye");
  EXPECT_TRUE(m.handle_event(E::ErrorOccurred, std::nullopt, "boom"));
  EXPECT_EQ(m.state(), S::Error);
  EXPECT_EQ(m.error_message(), "boom");
}

}  // namespace
}  // namespace zub::feishu
