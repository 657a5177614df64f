// The bot's outbound requests (texts, reactions) and how their replies are read, against a
// recording stand-in of the open-platform access.
#include <gtest/gtest.h>

#include <deque>

#include "bots/feishu_outbound.hpp"

namespace zub::feishu_outbound_test {

class FakeRest : public BotRestAccess {
 public:
  std::optional<std::string> base_url(std::int64_t bot_id) override {
    if (!known) return std::nullopt;
    return std::string("https://open.test");
  }
  std::optional<std::string> tenant_token(std::int64_t) override {
    if (!token) return std::nullopt;
    return std::string("t-123");
  }
  Expected<RestReply, std::string> send(const RestRequest& request) override {
    requests.push_back(request);
    if (replies.empty()) return unexpected(std::string("connection refused"));
    auto r = replies.front();
    replies.pop_front();
    return r;
  }
  bool known = true;
  bool token = true;
  std::vector<RestRequest> requests;
  std::deque<RestReply> replies;
};

class OutboundTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeRest> rest_ = std::make_shared<FakeRest>();
  FeishuOutbound out_{rest_};
};

TEST_F(OutboundTest, TextMessageRequestEscapesTwiceAndKeepsKeyOrder) {
  rest_->replies.push_back({200, "OK", R"({"code":99})"});
  out_.send_text(7, "ou_1", "open_id", "say \"hi\"\\\nnow");
  ASSERT_EQ(rest_->requests.size(), 1u);
  const RestRequest& r = rest_->requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.url, "https://open.test/open-apis/im/v1/messages?receive_id_type=open_id");
  EXPECT_EQ(r.body, R"({"content":"{\"text\":\"say \\\"hi\\\"\\\\\\nnow\"}","msg_type":"text","receive_id":"ou_1"})");
  EXPECT_EQ(r.headers, (std::vector<std::pair<std::string, std::string>>{{"Authorization", "Bearer t-123"},
                                                                         {"Content-Type", "application/json"}}));
}

TEST_F(OutboundTest, SendRawReportsEveryFailure) {
  EXPECT_EQ(out_.send_raw(7, "oc", "chat_id", "x").error(), "connection refused");
  rest_->replies.push_back({200, "OK", "not json"});
  EXPECT_TRUE(out_.send_raw(7, "oc", "chat_id", "x"));  // 2xx is success, body unread
  rest_->replies.push_back({400, "Bad Request", "not json"});
  EXPECT_EQ(out_.send_raw(7, "oc", "chat_id", "x").error(), "send_raw failed: 400 Bad Request null");
  rest_->replies.push_back({500, "Internal Server Error", R"({"code":1,"msg":"x"})"});
  EXPECT_EQ(out_.send_raw(7, "oc", "chat_id", "x").error(),
            R"(send_raw failed: 500 Internal Server Error {"code":1,"msg":"x"})");
  rest_->token = false;
  EXPECT_EQ(out_.send_raw(7, "oc", "chat_id", "x").error(), "no token for bot 7");
  rest_->known = false;
  EXPECT_EQ(out_.send_raw(7, "oc", "chat_id", "x").error(), "no credentials for bot 7");
  const auto sent = rest_->requests.size();
  out_.send_text(7, "oc", "chat_id", "x");
  out_.delete_reaction(7, "om", "r");
  EXPECT_FALSE(out_.add_reaction(7, "om", "THUMBSUP"));
  EXPECT_EQ(rest_->requests.size(), sent);  // nothing sent without credentials
}

TEST_F(OutboundTest, ReactionsEncodeIdsAndReadTheReply) {
  struct Case {
    std::string body;
    std::optional<std::string> id;
  };
  const Case cases[] = {
      {R"({"code":0,"data":{"reaction_id":"re_1"}})", "re_1"},
      {R"({"code":0})", std::nullopt},
      {R"({"code":0.0,"data":{"reaction_id":"re_1"}})", std::nullopt},
      {R"({"code":230001,"msg":"no"})", std::nullopt},
      {"<html>", std::nullopt},
  };
  for (const auto& c : cases) {
    rest_->replies.push_back({200, "OK", c.body});
    EXPECT_EQ(out_.add_reaction(7, "om_a/b&c", "THUMBSUP"), c.id) << c.body;
  }
  EXPECT_EQ(rest_->requests[0].url, "https://open.test/open-apis/im/v1/messages/om_a%2Fb%26c/reactions");
  EXPECT_EQ(rest_->requests[0].body, R"({"reaction_type":{"emoji_type":"THUMBSUP"}})");

  rest_->replies.push_back({404, "Not Found", ""});
  out_.delete_reaction(7, "om 1", "re/1");
  EXPECT_EQ(rest_->requests.back().method, "DELETE");
  EXPECT_EQ(rest_->requests.back().url, "https://open.test/open-apis/im/v1/messages/om%201/reactions/re%2F1");
  EXPECT_TRUE(rest_->requests.back().body.empty());
}

TEST(PercentEncode, KeepsOnlyUnreservedCharacters) {
  EXPECT_EQ(percent_encode("oc_AZaz09-._~"), "oc_AZaz09-._~");
  EXPECT_EQ(percent_encode("a b/c?d=e&f#g%"), "a%20b%2Fc%3Fd%3De%26f%23g%25");
  EXPECT_EQ(percent_encode("群"), "%E7%BE%A4");
}

}  // namespace zub::feishu_outbound_test
