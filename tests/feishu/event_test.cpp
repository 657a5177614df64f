// The event layer: routing keys, the dispatch table, strict event records, the ChannelMessage
// built from a message event, content decoding and the dispatcher's use of the bounded channel.
#include <gtest/gtest.h>

#include "feishu/channel.hpp"
#include "feishu/event.hpp"
#include "feishu/message_codec.hpp"

namespace zub::feishu {
namespace {

// Builds a complete group text event as JSON. `message_extra` is spliced in straight after the
// `content` member, so it has to be empty or start with a comma; `sender_id` is pasted as raw JSON
// and must be a whole value. `content` is JSON inside a JSON string, hence the doubled escapes:
// one parse gives {"text":"hi \"you\""}, and decoding that gives hi "you", which later tests
// compare against.
std::string message_event(const std::string& message_extra = "",
                          const std::string& sender_id = R"({"open_id":"ou_1"})") {
  return R"({"schema":"2.0","header":{"event_type":"im.message.receive_v1","token":"v"},"event":{"sender":{"sender_id":)" +
         sender_id +
         R"(,"sender_type":"user"},"message":{"message_id":"om_1","create_time":"1","update_time":"2",)"
         R"("chat_id":"oc_1","chat_type":"group","message_type":"text","content":"{\"text\":\"hi \\\"you\\\"\"}")" +
         message_extra + "}}}";
}

// Runs every payload through one dispatcher that has only the message-receive handler registered
// by the test, so a row's outcome depends on its key and on strict parsing alone.
TEST(EventDispatch, KeysAndOutcomes) {
  int received = 0;
  auto dispatcher =
      std::move(*EventDispatcherHandler::builder().register_p2_im_message_receive_v1([&](const P2ImMessageReceiveV1&) {
        ++received;
      })).build();
  // An empty `error_part` on a failing row means that only the failure is checked, not its
  // wording.
  struct Case {
    const char* name;
    std::string payload;
    bool ok;
    std::string error_part;
  };
  // The expected errors show how keys are formed: `schema` gives the prefix p2, whatever its
  // value, `uuid` gives p1, and neither leaves the prefix empty. A p1 type is written as JSON, so
  // the string "message" keeps its quotes and the number 5 becomes p1.5, while a top-level `type`
  // appears unquoted. A missing type still leaves the dot, as in "p1.".
  const Case cases[] = {
      {"message", message_event(), true, ""},
      {"message read", R"({"schema":"2.0","header":{"event_type":"im.message.message_read_v1"},"event":{}})", true, ""},
      {"schema without header", R"({"schema":"x","event":{}})", false, "event processor p2. not found"},
      {"p1 with a string type", R"({"uuid":"u","event":{"type":"message"}})", false,
       "event processor p1.\"message\" not found"},
      {"p1 with a number type", R"({"uuid":"u","event":{"type":5}})", false, "event processor p1.5 not found"},
      {"p1 without type", R"({"uuid":"u","event":{}})", false, "event processor p1. not found"},
      {"own type", R"({"type":"url_verification","event":{}})", false, "event processor .url_verification not found"},
      {"nothing", R"({"event":{}})", false, "event processor . not found"},
      {"unknown p2", R"({"schema":"2.0","header":{"event_type":"im.chat.member.bot.added_v1"},"event":{}})", false,
       "event processor p2.im.chat.member.bot.added_v1 not found"},
      {"not json", "not json", false, ""},
      {"no event", R"({"schema":"2.0"})", false, "missing field `event`"},
      {"event not an object", R"({"schema":"2.0","event":[1]})", false, "expected a map"},
      {"message without update_time",
       R"({"schema":"2.0","header":{"event_type":"im.message.receive_v1"},"event":{"sender":{"sender_id":{}},"message":{"message_id":"m","create_time":"1","chat_id":"c","chat_type":"p2p","message_type":"text","content":"x"}}})",
       false, "missing field `update_time`"},
      {"mention without tenant_key",
       message_event(R"(,"mentions":[{"key":"@_user_1","id":{"open_id":"ou_b"},"name":"B"}])"), false,
       "missing field `tenant_key`"},
      {"duplicate member", R"({"schema":"2.0","schema":"2.0","event":{}})", false, "duplicate field `schema`"},
  };
  for (const auto& c : cases) {
    auto r = dispatcher.do_without_validation(c.payload);
    EXPECT_EQ(static_cast<bool>(r), c.ok) << c.name;
    if (!r && !c.error_part.empty()) {
      EXPECT_NE(r.error().find(c.error_part), std::string::npos) << c.name << ": " << r.error();
    }
  }
  // Only the first row may reach the handler. The rows lacking `update_time` or `tenant_key` carry
  // the same event type, so a count above 1 would mean a half-read event was delivered.
  EXPECT_EQ(received, 1);
}

// Inside the generic `event` object a repeated member is accepted and the later value wins, unlike
// a repeated top-level `schema`, which the table above expects to be refused.
TEST(EventDispatch, GenericEventKeepsLastRepeatedMember) {
  auto ctx = read_event_context(R"({"uuid":"u","event":{"type":"a","type":"b"}})");
  ASSERT_TRUE(ctx);
  EXPECT_EQ(event_key(*ctx), "p1.\"b\"");
}

// The second registration fails at once, before any build or dispatch, so the empty handlers
// passed here are never called.
TEST(EventDispatch, DuplicateRegistrationFails) {
  auto b = EventDispatcherHandler::builder().register_p2_im_message_receive_v1({});
  ASSERT_TRUE(b);
  auto again = std::move(*b).register_p2_im_message_receive_v1({});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "processor already registered, type: p2.im.message.receive_v1");
}

TEST(EventDispatch, ReactionEventsAreReadWithOptionalMembers) {
  int seen = 0;
  auto d = std::move(*EventDispatcherHandler::builder().register_p2_im_message_reaction_created_v1(
                         [&](const P2ImMessageReactionV1& e) {
                           ++seen;
                           EXPECT_FALSE(e.event.chat_id);
                           EXPECT_TRUE(e.event.reaction_type.is_null());
                         }))
               .build();
  EXPECT_TRUE(d.do_without_validation(
      R"({"schema":"2.0","header":{"event_type":"im.message.reaction.created_v1"},"event":{"message_id":"om_1"}})"));
  // The expectations on the event sit inside the handler and would pass unnoticed if it never ran;
  // this count proves that it did.
  EXPECT_EQ(seen, 1);
}

TEST(ChannelMessageBuild, FromMessageEvent) {
  auto ev = read_message_receive(message_event(
      R"(,"mentions":[{"key":"@a","id":{"open_id":"ou_a"},"name":"A","tenant_key":"t"},{"key":"@b","id":{"user_id":"u"},"name":"B","tenant_key":"t"}])"));
  ASSERT_TRUE(ev) << ev.error();
  ChannelMessage m = to_channel_message(*ev);
  EXPECT_EQ(m.message_id, "om_1");
  EXPECT_EQ(m.sender_open_id, "ou_1");
  EXPECT_EQ(m.sender_type, "user");
  EXPECT_EQ(m.content, "hi \"you\"");
  EXPECT_EQ(m.chat_id, "oc_1");
  EXPECT_EQ(m.chat_type, "group");
  // The second mention has only a `user_id`, so it is left out rather than added as an empty
  // entry.
  EXPECT_EQ(m.mentions, std::vector<std::string>{"ou_a"});

  // An empty `sender_id` object is still a readable event: the open id becomes an empty string
  // instead of an error.
  auto no_open_id = read_message_receive(message_event("", "{}"));
  ASSERT_TRUE(no_open_id);
  EXPECT_EQ(to_channel_message(*no_open_id).sender_open_id, "");
  EXPECT_TRUE(to_channel_message(*no_open_id).mentions.empty());
}

// Whatever can't be decoded comes back unchanged, so callers get the raw content rather than an
// error. The message type is matched exactly, which is why "Text" is not decoded.
TEST(ContentDecoding, OnlyTextWithAStringText) {
  EXPECT_EQ(decode_message_content(R"({"text":"a\nb"})", "text"), "a\nb");
  for (const char* raw : {"not json", R"({"text":5})", R"(["text"])", R"({"other":"x"})"})
    EXPECT_EQ(decode_message_content(raw, "text"), raw);
  EXPECT_EQ(decode_message_content(R"({"text":"x"})", "post"), R"({"text":"x"})");
  EXPECT_EQ(decode_message_content(R"({"text":"x"})", "Text"), R"({"text":"x"})");
}

TEST(ContentDecoding, PreviewCutsAtCharacterBoundary) {
  std::string hundred(100, 'a');
  EXPECT_EQ(content_preview(hundred), "\"" + hundred + "\"");
  // The string is 99 + 3 = 102 bytes. Cutting at 100 would keep one byte of the three-byte
  // character, so the preview backs up to 99; exactly 100 bytes, as above, stay whole.
  std::string cut = std::string(99, 'a') + "\xE4\xBD\xA0";  // byte 100 is inside the character
  EXPECT_EQ(content_preview(cut), "\"" + std::string(99, 'a') + "\"");
  // The result is quoted and escaped, so a line break in a message can't split the line it is
  // printed on.
  EXPECT_EQ(content_preview("a\"b\n\t"), R"("a\"b\n\t")");
}

TEST(ChannelDispatcher, ABurstIsQueuedWithoutWaitingAndOnlyPastTheBoundDropped) {
  // Nothing takes from the channel: the dispatcher must still return at once for every message.
  auto [sender, receiver] = bounded_channel<ChannelMessage>(2, kChannelOverflowBytes);
  auto d = build_channel_dispatcher(sender);
  const auto start = std::chrono::steady_clock::now();
  // The room takes 2 messages and the other 298 have to go to the overflow.
  for (int i = 0; i < 300; ++i) EXPECT_TRUE(d.do_without_validation(message_event()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));  // ends a wait for a taker
  int taken = 0;
  // A zero wait must still find overflowed messages, so the loop ends only once both room and
  // overflow are empty.
  while (auto got = receiver.receive_for(std::chrono::milliseconds(0)).value) {
    EXPECT_EQ(got->content, "hi \"you\"");
    ++taken;
  }
  EXPECT_EQ(taken, 300);

  // Without overflow room a message beyond the channel's room is dropped, named in the ERROR line.
  auto [s1, r1] = bounded_channel<ChannelMessage>(1);
  auto tight = build_channel_dispatcher(s1);
  testing::internal::CaptureStdout();
  EXPECT_TRUE(tight.do_without_validation(message_event()));
  EXPECT_TRUE(tight.do_without_validation(message_event()));  // dropped, still a success
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Failed to forward message om_1 to channel bus: overflow queue full"), std::string::npos) << out;
  // One message arrives and the next read is empty, which shows that the second was really dropped
  // and not just reported.
  EXPECT_TRUE(r1.receive_for(std::chrono::milliseconds(0)).value);
  EXPECT_FALSE(r1.receive_for(std::chrono::milliseconds(0)).value);
}

TEST(ChannelDispatcher, ABotsChannelHoldsLargeMessagesWithinItsRoomAndOverflowBytes) {
  // 250 messages of 512 KiB with nothing taken: the channel keeps at most its room's 16 MiB and
  // the overflow's 64 MiB, however few messages that is; the rest are refused.
  auto [sender, receiver] = bounded_channel<ChannelMessage>(kChannelCapacity, kChannelOverflowBytes, kChannelRoomBytes);
  ChannelMessage m;
  m.content = std::string(512 * 1024, 'x');
  // Measured once, before `message_id` is set, and passed with each offer, so every message is
  // charged the same size and the exact count below can be worked out.
  const std::size_t each = message_bytes(m);
  std::size_t held = 0;
  for (int i = 0; i < 250; ++i) {
    m.message_id = "om_" + std::to_string(i);
    auto r = sender.offer(m, each);
    if (r)
      ++held;
    else
      EXPECT_EQ(r.error(), "overflow queue full");
  }
  EXPECT_LE(held * each, kChannelRoomBytes + kChannelOverflowBytes);
  // The two divisions stay separate because a message sits wholly in the room or wholly in the
  // overflow, so leftover bytes in one can't be added to the other. At exactly 512 KiB each, that
  // would be 32 + 128 = 160 of the 250.
  EXPECT_EQ(held, kChannelRoomBytes / each + kChannelOverflowBytes / each);
  // Small messages still fill the room by count.
  auto [small_sender, small_receiver] = bounded_channel<ChannelMessage>(kChannelCapacity, 0, kChannelRoomBytes);
  ChannelMessage tiny;
  std::size_t small_held = 0;
  // With no overflow bytes, each offer past the count limit is refused and adds 0. The loop has to
  // offer more than `kChannelCapacity` messages for that limit to show.
  for (int i = 0; i < 300; ++i) small_held += small_sender.offer(tiny, message_bytes(tiny)).has_value();
  EXPECT_EQ(small_held, kChannelCapacity);
}

}  // namespace
}  // namespace zub::feishu
