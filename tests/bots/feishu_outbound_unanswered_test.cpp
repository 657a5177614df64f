// A bot's outbound call that the platform never answered is named in a WARN line with what it was
// for (the text's receiver, the reaction's message), whichever way it was made.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "bots/feishu_outbound.hpp"

namespace zub::feishu_outbound_unanswered_test {

constexpr const char* kLost =
    "connection closed after the request was sent, before the whole answer (stream truncated); the peer may have "
    "acted on it, so it is not sent again";

// Every request ends the way a connection closed under it does.
class UnansweredRest : public BotRestAccess {
 public:
  std::optional<std::string> base_url(std::int64_t) override { return std::string("https://open.test"); }
  void tenant_token_async(std::int64_t, TokenReady done) override { done(std::string("t-123")); }
  void send_async(const RestRequest&, ReplyReady done) override { done(unexpected(std::string(kLost))); }
};

TEST(FeishuOutboundUnanswered, EveryCallIsNamedWithItsTarget) {
  FeishuOutbound out(std::make_shared<UnansweredRest>());
  struct Case {
    const char* name;
    std::function<void()> call;
    std::string what;
  };
  const Case cases[] = {
      {"send_text_async", [&] { out.send_text_async(7, "ou_2", "open_id", "x", [] {}); }, "text to open_id ou_2"},
      {"add_reaction_async",
       [&] { out.add_reaction_async(7, "om_5", "THUMBSUP", [](std::optional<std::string> id) { EXPECT_FALSE(id); }); },
       "reaction THUMBSUP on message om_5"},
      {"delete_reaction_async", [&] { out.delete_reaction_async(7, "om_7", "rc_7", [] {}); },
       "removal of reaction rc_7 from message om_7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::internal::CaptureStdout();
    c.call();
    const std::string logged = testing::internal::GetCapturedStdout();
    EXPECT_NE(logged.find("WARN zub::services::feishu_listener: [feishu:7] " + c.what + " got no answer: " + kLost),
              std::string::npos)
        << logged;
  }
}

}  // namespace zub::feishu_outbound_unanswered_test
