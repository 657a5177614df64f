// The bot's outbound requests (texts, reactions) and how their replies are read, against a
// recording stand-in of the open-platform access.
#include <gtest/gtest.h>

#include <deque>

#include "bots/feishu_outbound.hpp"

namespace zub::feishu_outbound_test {

// Plays the platform's side for the tests: a test queues replies, makes a call through the
// OutboundTest helpers, then checks the recorded requests. Callbacks run before each method
// returns, so no test has to wait, but a reply must be queued before the call that is to get it.
class FakeRest : public BotRestAccess {
 public:
  std::optional<std::string> base_url(std::int64_t bot_id) override {
    if (!known) return std::nullopt;
    return std::string("https://open.test");
  }
  void tenant_token_async(std::int64_t, TokenReady done) override {
    done(token ? std::optional<std::string>("t-123") : std::nullopt);
  }
  void send_async(const RestRequest& request, ReplyReady done) override {
    // Recorded before the reply is chosen, so a refused request counts in requests too.
    requests.push_back(request);
    if (replies.empty()) return done(unexpected(std::string("connection refused")));
    // Copied and popped before done runs, so a callback that sent again would get the next reply.
    auto r = replies.front();
    replies.pop_front();
    done(r);
  }
  bool known = true;
  bool token = true;
  std::vector<RestRequest> requests;
  std::deque<RestReply> replies;
};

class OutboundTest : public ::testing::Test {
 protected:
  // The calls, each ended at once (the stand-in answers on the caller's thread).
  void send_text(const std::string& to, const std::string& type, const std::string& text) {
    bool ended = false;
    out_.send_text_async(7, to, type, text, [&] { ended = true; });
    EXPECT_TRUE(ended);
  }
  std::optional<std::string> add_reaction(const std::string& message_id) {
    // The outer optional tells whether the callback ran, the inner one holds the id it was given;
    // a callback with nullopt still fills the outer one.
    std::optional<std::optional<std::string>> ended;
    out_.add_reaction_async(7, message_id, "THUMBSUP", [&](std::optional<std::string> id) { ended = id; });
    EXPECT_TRUE(ended);
    return ended.value_or(std::nullopt);
  }
  void delete_reaction(const std::string& message_id, const std::string& reaction_id) {
    bool ended = false;
    out_.delete_reaction_async(7, message_id, reaction_id, [&] { ended = true; });
    EXPECT_TRUE(ended);
  }

  std::shared_ptr<FakeRest> rest_ = std::make_shared<FakeRest>();
  // Must stay declared after rest_: members are initialised in declaration order and this one is
  // built from it.
  FeishuOutbound out_{rest_};
};

TEST_F(OutboundTest, TextMessageRequestEscapesTwiceAndKeepsKeyOrder) {
  rest_->replies.push_back({200, "OK", R"({"code":99})"});
  send_text("ou_1", "open_id", "say \"hi\"\\\nnow");
  ASSERT_EQ(rest_->requests.size(), 1u);
  const RestRequest& r = rest_->requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.url, "https://open.test/open-apis/im/v1/messages?receive_id_type=open_id");
  // The text is escaped once inside the content object and again when that object becomes a string
  // in the body: a quote turns into \" and then \\\", the newline into \n and then \\n.
  EXPECT_EQ(r.body, R"({"content":"{\"text\":\"say \\\"hi\\\"\\\\\\nnow\"}","msg_type":"text","receive_id":"ou_1"})");
  EXPECT_EQ(r.headers, (std::vector<std::pair<std::string, std::string>>{{"Authorization", "Bearer t-123"},
                                                                         {"Content-Type", "application/json"}}));
}

// Every call ends, answered or failed; nothing is sent for a bot without a token or credentials.
TEST_F(OutboundTest, EveryCallEndsAndNothingIsSentWithoutCredentials) {
  send_text("oc", "chat_id", "x");  // refused
  rest_->replies.push_back({200, "OK", "not json"});
  send_text("oc", "chat_id", "x");
  rest_->replies.push_back({400, "Bad Request", "not json"});
  send_text("oc", "chat_id", "x");
  // One refused for want of a queued reply, plus the two answered with bodies that are not JSON.
  EXPECT_EQ(rest_->requests.size(), 3u);
  rest_->token = false;
  send_text("oc", "chat_id", "x");
  EXPECT_FALSE(add_reaction("om"));
  rest_->known = false;
  send_text("oc", "chat_id", "x");
  delete_reaction("om", "r");
  EXPECT_FALSE(add_reaction("om"));
  EXPECT_EQ(rest_->requests.size(), 3u);  // nothing sent without a token or credentials
}

TEST_F(OutboundTest, ReactionsEncodeIdsAndReadTheReply) {
  struct Case {
    std::string body;
    std::optional<std::string> id;
  };
  // An id comes back only for an integer code 0 with a reaction_id; 0.0 equals zero but still
  // gives none.
  const Case cases[] = {
      {R"({"code":0,"data":{"reaction_id":"re_1"}})", "re_1"},
      {R"({"code":0})", std::nullopt},
      {R"({"code":0.0,"data":{"reaction_id":"re_1"}})", std::nullopt},
      {R"({"code":230001,"msg":"no"})", std::nullopt},
      {"<html>", std::nullopt},
  };
  for (const auto& c : cases) {
    rest_->replies.push_back({200, "OK", c.body});
    EXPECT_EQ(add_reaction("om_a/b&c"), c.id) << c.body;
  }
  // A bare slash in the id would add a path segment, so it must arrive as %2F.
  EXPECT_EQ(rest_->requests[0].url, "https://open.test/open-apis/im/v1/messages/om_a%2Fb%26c/reactions");
  EXPECT_EQ(rest_->requests[0].body, R"({"reaction_type":{"emoji_type":"THUMBSUP"}})");

  // An error status with an empty body must still end the call, which the helper checks.
  rest_->replies.push_back({404, "Not Found", ""});
  delete_reaction("om 1", "re/1");
  EXPECT_EQ(rest_->requests.back().method, "DELETE");
  EXPECT_EQ(rest_->requests.back().url, "https://open.test/open-apis/im/v1/messages/om%201/reactions/re%2F1");
  EXPECT_TRUE(rest_->requests.back().body.empty());
}

TEST(PercentEncode, KeepsOnlyUnreservedCharacters) {
  EXPECT_EQ(percent_encode("oc_AZaz09-._~"), "oc_AZaz09-._~");
  EXPECT_EQ(percent_encode("a b/c?d=e&f#g%"), "a%20b%2Fc%3Fd%3De%26f%23g%25");
  // Encoding goes byte by byte over the UTF-8 form, so this one character gives three escapes.
  EXPECT_EQ(percent_encode("群"), "%E7%BE%A4");
}

}  // namespace zub::feishu_outbound_test
