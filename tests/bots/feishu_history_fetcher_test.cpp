// The chat-history poller: what becomes of one polled message (a table over the filters, with
// the clock injected), the todo and trigger a text gives, the reply reader, and rounds against
// the fake open platform on the bots' run loops (page tokens, the start time, the guards against
// endless paging).
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "bots/bot_loops.hpp"
#include "db/agent_bot.hpp"
#include "db/database.hpp"
#include "support/db_test_support.hpp"
#include "db/feishu_message.hpp"
#include "db/feishu_push_target.hpp"
#include "db/todo.hpp"
#include "support/feishu_fake_platform.hpp"
#include "bots/feishu_history_fetcher.hpp"

namespace zub {
namespace {

using db_test::TempDir;
using Json = nlohmann::json;
using namespace std::chrono_literals;

// 2024-05-01T08:00:00Z
constexpr std::int64_t kNowSecs = 1714550400;

class HistoryFetcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = db_test::open_test_database(dir_);
    ASSERT_TRUE(db_);
    auto id = db::create_agent_bot(*db_, *keyring_, "feishu", "Bot", "cli_h", "sec_h", std::nullopt, std::nullopt);
    ASSERT_TRUE(id);
    bot_ = HistoryBot{*id, "cli_h", "sec_h", std::nullopt};
    auto echo = db::create_todo(*db_, "Echo", "Reply to: {{content}}");
    auto deploy = db::create_todo(*db_, "Deploy", "Deploy {{content}}");
    ASSERT_TRUE(echo && deploy);
    echo_ = *echo;
    deploy_ = *deploy;
    config_.default_response_todo_id = echo_;
    config_.slash_command_rules = {{"/deploy", 999, false}, {"/DEPLOY", deploy_, true}};
  }

  std::shared_ptr<FeishuHistoryFetcher> make(HistoryFetcherOptions o = {}) {
    o.now = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(kNowSecs)); };
    if (!o.base_url) o.base_url = [this](std::int64_t) { return base_url_; };
    o.has_credentials = [](std::int64_t) { return true; };
    o.bot_open_id = [](std::int64_t, HistoryFetcherOptions::OpenIdReady done) { done("ou_bot"); };
    if (!o.enqueue) o.enqueue = [this](PendingMessage m) { handed_.push_back(std::move(m)); };
    return FeishuHistoryFetcher::create(
        db_, [this](const std::function<void(const Config&)>& f) { f(config_); }, nullptr, loops_, std::move(o));
  }

  // One round of the bot on its run loop, once it has ended.
  HistoryRound round(FeishuHistoryFetcher& fetcher) {
    std::promise<HistoryRound> ended;
    auto report = ended.get_future();
    fetcher.run_round(bot_, [&ended](HistoryRound r) { ended.set_value(std::move(r)); });
    EXPECT_EQ(report.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the round never ended";
    return report.get();
  }

  static HistoryItem item(std::string id, std::string sender, std::optional<std::string> text,
                          std::optional<std::int64_t> secs_ago = 0, std::optional<std::string> sender_type = "user") {
    HistoryItem it;
    it.message_id = std::move(id);
    it.msg_type = "text";
    it.chat_id = "oc_g1";
    it.chat_type = "group";
    it.sender_id = std::move(sender);
    it.sender_type = std::move(sender_type);
    if (text) it.content = Json{{"text", *text}}.dump();
    if (secs_ago) it.create_time = std::to_string((kNowSecs - *secs_ago) * 1000 + 999);
    return it;
  }

  TempDir dir_;
  std::shared_ptr<SecretKeyring> keyring_ = db_test::test_keyring(dir_);
  std::shared_ptr<db::Database> db_;
  HistoryBot bot_;
  std::int64_t echo_ = 0, deploy_ = 0;
  Config config_;
  std::optional<std::string> base_url_;
  std::vector<PendingMessage> handed_;  // on the bot's loop, read once its round has ended
  // Gone first: their calls under way end before anything they use goes.
  std::shared_ptr<BotLoops> loops_ = std::make_shared<BotLoops>();
};

TEST_F(HistoryFetcherTest, FiltersDecideWhatIsStoredAndWhatIsHandedOn) {
  ASSERT_TRUE(db::add_group_whitelist(*db_, bot_.id, "ou_user", std::nullopt));
  ASSERT_TRUE(db::add_group_whitelist(*db_, bot_.id, "ou_other", std::nullopt));
  auto fetcher = make();
  struct Case {
    HistoryItem item;
    HistoryOutcome outcome;
    bool stored;
  } cases[] = {
      {item("om_app", "cli_h", "x", 0, "app"), HistoryOutcome::own_message, false},
      {item("om_bot", "ou_bot", "x", 0, std::nullopt), HistoryOutcome::own_message, false},
      {item("om_empty_sender", "", "x", 0, "app"), HistoryOutcome::not_whitelisted, true},
      {item("om_user_named_like_app", "cli_h", "x", 0, "user"), HistoryOutcome::not_whitelisted, true},
      {item("om_old", "ou_user", "x", 601), HistoryOutcome::too_old, true},
      {item("om_edge", "ou_user", "x", 600), HistoryOutcome::handed_on, true},
      {item("om_future", "ou_user", "x", -30), HistoryOutcome::handed_on, true},
      {item("om_no_time", "ou_user", "x", std::nullopt), HistoryOutcome::handed_on, true},
      {item("om_no_body", "ou_user", std::nullopt), HistoryOutcome::no_text, true},
      {item("om_stranger", "ou_stranger", "x"), HistoryOutcome::not_whitelisted, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fetcher->handle_item(bot_, "oc_g1", c.item, "ou_bot"), c.outcome) << c.item.message_id;
    EXPECT_EQ(db::feishu_message_exists(*db_, c.item.message_id).value_or(false), c.stored) << c.item.message_id;
  }
  ASSERT_EQ(handed_.size(), 3u);
  // Stored with the message's own time in whole seconds, content as received; handed on as group.
  auto rows = db::get_feishu_history_messages(*db_, 1, 50, std::nullopt, std::nullopt, true);
  ASSERT_TRUE(rows);
  bool seen_edge = false;
  for (const auto& r : rows->first) {
    if (r.message_id != "om_edge") continue;
    seen_edge = true;
    EXPECT_EQ(r.created_at, "2024-05-01T07:50:00Z");
    EXPECT_EQ(r.content, R"({"text":"x"})");
    EXPECT_TRUE(r.processed);
  }
  EXPECT_TRUE(seen_edge);
  EXPECT_EQ(handed_[0].chat_type, "group");
  EXPECT_EQ(handed_[0].text, "x");
  EXPECT_EQ(handed_[0].todo_id, echo_);
  EXPECT_EQ(handed_[0].prompt, "Reply to: {{content}}");
  EXPECT_FALSE(handed_[0].executor);
}

TEST_F(HistoryFetcherTest, SlashRulesMatchTheDecodedTextIgnoringAsciiCase) {
  auto fetcher = make();
  ASSERT_EQ(fetcher->handle_item(bot_, "oc_g1", item("om_1", "ou_user", "/deploy now"), "ou_bot"),
            HistoryOutcome::handed_on);
  ASSERT_EQ(fetcher->handle_item(bot_, "oc_g1", item("om_2", "ou_user", "/deploy"), "ou_bot"),
            HistoryOutcome::handed_on);
  ASSERT_EQ(handed_.size(), 2u);
  EXPECT_EQ(handed_[0].todo_id, deploy_);
  EXPECT_EQ(handed_[0].trigger_type, "slash_command");
  EXPECT_EQ(handed_[0].text, "now");
  EXPECT_EQ(*handed_[0].params,
            (std::map<std::string, std::string>{
                {"content", "now"}, {"message", "now"}, {"raw_message", "/deploy now"}, {"slash_command", "/deploy"}}));
  EXPECT_EQ(handed_[1].todo_id, echo_);
  EXPECT_EQ(handed_[1].trigger_type, "default_response");
  EXPECT_EQ(handed_[1].params->at("content"), "/deploy");

  // No rule and no default: stored, not handed on. A todo that is gone: an empty prompt.
  config_.default_response_todo_id.reset();
  EXPECT_EQ(fetcher->handle_item(bot_, "oc_g1", item("om_3", "ou_user", "hello"), "ou_bot"), HistoryOutcome::no_todo);
  config_.default_response_todo_id = 424242;
  EXPECT_EQ(fetcher->handle_item(bot_, "oc_g1", item("om_4", "ou_user", "hello"), "ou_bot"), HistoryOutcome::handed_on);
  EXPECT_EQ(handed_.back().prompt, "");
  // Unmatched slash text with arguments: the default todo, yet a slash-command trigger.
  config_.default_response_todo_id = echo_;
  EXPECT_EQ(fetcher->handle_item(bot_, "oc_g1", item("om_5", "ou_user", "/nope x"), "ou_bot"),
            HistoryOutcome::handed_on);
  EXPECT_EQ(handed_.back().todo_id, echo_);
  EXPECT_EQ(handed_.back().trigger_type, "slash_command");
}

TEST(HistoryReply, ReaderTextsAndTimes) {
  EXPECT_EQ(FeishuHistoryFetcher::parse_page("{x").error().rfind("json parse failed: ", 0), 0u);
  EXPECT_EQ(FeishuHistoryFetcher::parse_page(R"({"code":99991400,"msg":"rate limited"})").error(),
            "API error: rate limited (99991400)");
  EXPECT_EQ(FeishuHistoryFetcher::parse_page(R"({"code":0,"msg":"ok"})").error(), "no data in response");
  EXPECT_EQ(FeishuHistoryFetcher::parse_page(R"({"code":0,"msg":"ok","data":{}})").error(),
            "json parse failed: missing field `has_more`");
  auto page = FeishuHistoryFetcher::parse_page(
      R"({"code":0,"msg":"ok","data":{"has_more":false,"items":[{"message_id":"om","msg_type":"text","chat_id":"oc",)"
      R"("sender":{"id":"ou","sender_type":"user"},"body":{"content":"c"},"create_time":"1"}]}})");
  ASSERT_TRUE(page);
  ASSERT_EQ(page->items.size(), 1u);
  EXPECT_EQ(page->items[0].sender_id, "ou");
  EXPECT_EQ(page->items[0].content, "c");
  EXPECT_EQ(FeishuHistoryFetcher::parse_rfc3339("2024-05-01T08:00:00Z"), kNowSecs);
  EXPECT_EQ(FeishuHistoryFetcher::parse_rfc3339("2024-05-01T08:00:00.123Z"), kNowSecs);
  EXPECT_EQ(FeishuHistoryFetcher::parse_rfc3339("2024-05-01T10:00:00+02:00"), kNowSecs);
  EXPECT_EQ(FeishuHistoryFetcher::parse_rfc3339("2024-05-01 08:00:00"), std::nullopt);
}

class HistoryPaging : public HistoryFetcherTest {
 protected:
  void SetUp() override {
    HistoryFetcherTest::SetUp();
    fake_ = std::make_unique<test::FakePlatform>(dir_.path);
    ASSERT_TRUE(fake_->ready());
    fake_->add_app("cli_h", "sec_h");
    base_url_ = fake_->base_url();
    Json items = Json::array();
    for (int i = 1; i <= 5; ++i) {
      items.push_back({{"message_id", "om_p" + std::to_string(i)},
                       {"msg_type", "text"},
                       {"chat_id", "oc_g1"},
                       {"chat_type", "group"},
                       {"create_time", std::to_string((kNowSecs - 10 + i) * 1000)},
                       {"sender", {{"id", "ou_user"}, {"id_type", "open_id"}, {"sender_type", "user"}}},
                       {"body", {{"content", Json{{"text", "m" + std::to_string(i)}}.dump()}}}});
    }
    fake_->post("/_fake/history", {{"chat_id", "oc_g1"}, {"items", items}});
    fake_->set("history_page_size", "2");
    ASSERT_TRUE(db::create_feishu_history_chat(*db_, bot_.id, "oc_g1", std::nullopt));
  }
  std::unique_ptr<test::FakePlatform> fake_;
};

// The chat's one result of a round: the rows written, or the error.
Expected<int, std::string> only_chat(const HistoryRound& r) {
  EXPECT_FALSE(r.error) << *r.error;
  EXPECT_EQ(r.chats.size(), 1u);
  if (r.chats.size() != 1) return unexpected(std::string("no chat"));
  EXPECT_EQ(r.chats[0].first, "oc_g1");
  return r.chats[0].second;
}

TEST_F(HistoryPaging, ThreePagesThreeRequestsWithTokensThenTheStartTimeOfTheNewestRow) {
  auto fetcher = make();
  fetcher->start({});  // no bots: nothing runs on its own
  auto n = only_chat(round(*fetcher));
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, 5);
  EXPECT_EQ(handed_.size(), 5u);
  auto log = fake_->log("history");
  ASSERT_EQ(log.size(), 3u);
  EXPECT_FALSE(log[0]["query"].contains("page_token"));
  EXPECT_FALSE(log[0]["query"].contains("start_time"));
  EXPECT_EQ(log[0]["query"]["page_size"], "50");
  EXPECT_EQ(log[0]["content_type"], "application/json");
  EXPECT_EQ(log[0]["authorized"], true);
  EXPECT_EQ(log[1]["query"]["page_token"], "p2");
  EXPECT_EQ(log[2]["query"]["page_token"], "p4");

  // The next round starts at the newest stored message, in whole seconds; all are known by now.
  auto again = only_chat(round(*fetcher));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0);
  log = fake_->log("history");
  ASSERT_GE(log.size(), 4u);
  EXPECT_EQ(log[3]["query"]["start_time"], std::to_string(kNowSecs - 5));
}

TEST_F(HistoryPaging, MorePagesWithoutATokenAndEndlessTokensStopAndAFailedPageKeepsTheFirst) {
  fake_->set("history", "has_more_no_token");
  auto fetcher = make();
  ASSERT_TRUE(only_chat(round(*fetcher)));
  EXPECT_EQ(fake_->log("history").size(), 1u);

  // A page limit of 2: two requests, however many pages the platform announces.
  fake_->set("history", "");
  HistoryFetcherOptions o;
  o.max_pages_per_chat = 2;
  ASSERT_TRUE(db_->exec("DELETE FROM feishu_messages"));
  auto limited = make(o);
  ASSERT_TRUE(only_chat(round(*limited)));
  EXPECT_EQ(fake_->log("history").size(), 3u);

  fake_->set("history", "fail_page2");
  ASSERT_TRUE(db_->exec("DELETE FROM feishu_messages"));
  handed_.clear();
  auto failing = make();
  auto r = only_chat(round(*failing));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "API error: rate limited (99991400)");
  EXPECT_EQ(handed_.size(), 2u);
}

TEST_F(HistoryPaging, ARoundFetchesHistoryChatsAndGroupPushTargetsOnce) {
  ASSERT_TRUE(db::set_group_chat_id(*db_, bot_.id, "oc_g1"));  // the same chat again, as a push target
  fake_->set("history_page_size", "50");
  auto fetcher = make();
  fetcher->start({bot_});
  ASSERT_TRUE(test::eventually(
      [&] { return db::get_feishu_history_messages(*db_, 1, 50, std::nullopt, std::nullopt, true)->second == 5; }));
  fetcher->stop();  // the next round (a minute on) never comes
  loops_->settle(bot_.id);
  EXPECT_EQ(fake_->count("history"), 1u);
}

// A token the platform refuses: the round ends with the reason and fetches no chat.
TEST_F(HistoryPaging, ARoundWithoutATokenFetchesNothing) {
  fake_->add_app("cli_h", "another secret");
  auto fetcher = make();
  auto r = round(*fetcher);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->rfind("failed to get token: ", 0), 0u) << *r.error;
  EXPECT_TRUE(r.chats.empty());
  EXPECT_EQ(fake_->count("history"), 0u);
}

// Once stopped, a round under way hands nothing more on: the page that comes back after the stop
// is left at the platform, for the next start's first round.
TEST_F(HistoryPaging, AStopCutsTheRoundUnderWayBeforeItsNextPage) {
  fake_->set("history_hold", "1");
  auto fetcher = make();
  std::promise<HistoryRound> ended;
  auto report = ended.get_future();
  fetcher->run_round(bot_, [&ended](HistoryRound r) { ended.set_value(std::move(r)); });
  ASSERT_TRUE(fake_->wait_for("history_holds", 1));
  EXPECT_TRUE(fetcher->stop(std::chrono::steady_clock::now() + std::chrono::seconds(10)).empty());
  fake_->set("history_hold", "0");
  ASSERT_EQ(report.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  const HistoryRound r = report.get();
  EXPECT_TRUE(r.cut);
  EXPECT_TRUE(handed_.empty());
  EXPECT_EQ(db::get_feishu_history_messages(*db_, 1, 50, std::nullopt, std::nullopt, true)->second, 0);

  // The next start's first round finds every message.
  fake_->set("history_page_size", "50");
  auto next = make();
  EXPECT_EQ(only_chat(round(*next)).value_or(-1), 5);
  EXPECT_EQ(handed_.size(), 5u);
}

// The server's stop returns once the message being handed on is in the debounce (its push had
// begun before the stop), so the stop's next step, which keeps the batches left, sees it.
TEST_F(HistoryPaging, AStopWaitsForTheMessageBeingHandedOn) {
  fake_->set("history_page_size", "50");
  std::mutex gate;
  std::condition_variable changed;
  bool entered = false, open = false;
  HistoryFetcherOptions o;
  o.enqueue = [&](PendingMessage m) {
    std::unique_lock lock(gate);
    entered = true;
    changed.notify_all();
    changed.wait(lock, [&] { return open; });
    handed_.push_back(std::move(m));
  };
  auto let_go = [&] {
    {
      std::lock_guard lock(gate);
      open = true;
    }
    changed.notify_all();
  };
  auto fetcher = make(o);
  std::future<std::pair<std::vector<std::string>, std::size_t>> stopped;
  // Lets the hand-on go however the test ends, before the stop's result is waited for.
  std::unique_ptr<void, std::function<void(void*)>> let_go_at_end(&gate, [&](void*) { let_go(); });
  fetcher->run_round(bot_, {});
  {
    std::unique_lock lock(gate);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return entered; }));
  }
  stopped = std::async(std::launch::async, [&] {
    auto left = fetcher->stop(std::chrono::steady_clock::now() + std::chrono::seconds(60));
    std::lock_guard lock(gate);
    return std::make_pair(left, handed_.size());
  });
  // Once the stop has begun, a round of another bot ends at once, cut short.
  HistoryBot other = bot_;
  other.id = bot_.id + 1;
  ASSERT_TRUE(test::eventually([&] {
    // Shared: a round that ends after this attempt gave up still has its promise.
    auto ended = std::make_shared<std::promise<HistoryRound>>();
    auto r = ended->get_future();
    fetcher->run_round(other, [ended](HistoryRound h) { ended->set_value(std::move(h)); });
    return r.wait_for(std::chrono::seconds(30)) == std::future_status::ready && r.get().cut;
  }));
  let_go();
  const auto [left, handed] = stopped.get();
  EXPECT_TRUE(left.empty());
  EXPECT_EQ(handed, 1u) << "the stop returned before the message it was handing on was in the debounce";
  // The rest of the page stays at the platform.
  EXPECT_EQ(db::get_feishu_history_messages(*db_, 1, 50, std::nullopt, std::nullopt, true)->second, 1);
}

}  // namespace
}  // namespace zub
