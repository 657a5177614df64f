// The exit status of a stop, in process: 0 only when nothing accepted is left unstored, whether
// the stop runs to its end or a second signal cuts it short at any of its steps.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <future>
#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "adapters/executor_registry.hpp"
#include "bots/bot_loops.hpp"
#include "bots/feishu_history_fetcher.hpp"
#include "bots/feishu_listener.hpp"
#include "bots/message_debounce.hpp"
#include "common/runtime.hpp"
#include "db/agent_bot.hpp"
#include "db/feishu_message.hpp"
#include "db/todo.hpp"
#include "engine/executor_service.hpp"
#include "engine/log_folder.hpp"
#include "engine/task_manager.hpp"
#include "scheduler/todo_scheduler.hpp"
#include "server/chat_bots.hpp"
#include "server/orderly_stop.hpp"
#include "support/db_test_support.hpp"
#include "support/feishu_fake_platform.hpp"

namespace zub::orderly_stop_test {

using server::StopParts;
using server::StopStep;
using test::eventually;

TEST(StopStatus, OneOnlyWhileARunIsLeftUnstored) {
  for (bool run_left : {false, true}) {
    SCOPED_TRACE(run_left ? "a run left" : "no run");
    auto tasks = std::make_shared<TaskManager>();
    std::shared_ptr<CancelSignal> signal;
    if (run_left) {
      auto [sender, fired] = make_cancel_channel();
      signal = fired;
      ASSERT_TRUE(tasks->register_task("t", std::move(sender)));
    }
    const StopParts parts{.task_manager = tasks};
    EXPECT_EQ(server::status_when_cut_short(parts), run_left ? 1 : 0);
    // The bound already passed: a run still registered is not stored.
    EXPECT_EQ(server::stop_in_order(parts, std::chrono::steady_clock::now()), run_left ? 1 : 0);
    if (signal) {
      EXPECT_TRUE(signal->fired()) << "the stop cancels every run";
    }
  }
}

// A server's parts as its start-up assembles them, in process: the database, the engine with its
// task manager and fold, the scheduler, and the chat services (the debounce, the listener with one
// bot connected to the fake open platform, the history poller).
class ServerParts : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);
    fake_ = std::make_unique<test::FakePlatform>(dir_.path);
    ASSERT_TRUE(fake_->ready());
    fake_->add_app("cli_a", "sec_a");
    db_ = db_test::open_test_database(dir_);
    ASSERT_TRUE(db_);
    ASSERT_TRUE(
        db::create_agent_bot(*db_, *keyring_, "feishu", "Bot", "cli_a", "sec_a", std::string("ou_bot"), std::nullopt));

    const Services services{db_, std::make_shared<ExecutorRegistry>(), make_event_channel(), tasks_, runtime_};
    folder_ = std::make_shared<LogFolder>(*runtime_);
    auto engine = std::make_shared<const Engine>(services, folder_);
    auto scheduler = TodoScheduler::create(db_, engine);
    ASSERT_TRUE(scheduler);
    scheduler_ = *scheduler;
    ASSERT_TRUE(scheduler_->start());

    ConfigReader config = [this](const std::function<void(const Config&)>& f) { f(config_); };
    bots_.debounce = MessageDebounce::create(db_, engine, loops_);
    FeishuListener::Options options;
    options.base_url = fake_->base_url();
    bots_.listener = FeishuListener::create(db_, keyring_, config, bots_.debounce, loops_, options);
    bots_.listener->start_enabled_bots();
    ASSERT_TRUE(eventually([&] { return fake_->open_connections() == 1; }));
    bots_.history_fetcher = FeishuHistoryFetcher::create(db_, config, bots_.listener, loops_);
    bots_.history_fetcher->start(FeishuHistoryFetcher::bots_from_database(*db_, *keyring_));
  }
  void TearDown() override {
    if (bots_.listener) bots_.listener->shutdown();
    bots_.history_fetcher.reset();
  }

  StopParts parts() {
    return StopParts{.stop_accepting = [] {},
                     .scheduler = scheduler_,
                     .chat_bots = &bots_,
                     .log_folder = folder_,
                     .task_manager = tasks_,
                     .db = db_,
                     .after_step = {}};
  }
  // A message from a sender the bot does not answer: stored, then handled with nothing to run.
  void inject() { fake_->post("/_fake/events", {{"app_id", "cli_a"}, {"text", "hi"}, {"sender_open_id", "ou_x"}}); }
  std::string stored_messages() {
    return db_test::RawDb(dir_.file("data.db")).rows("SELECT COUNT(*) FROM feishu_messages")[0];
  }

  db_test::TempDir dir_;
  std::shared_ptr<SecretKeyring> keyring_ = db_test::test_keyring(dir_);
  std::unique_ptr<test::FakePlatform> fake_;
  std::shared_ptr<db::Database> db_;
  Config config_;
  std::shared_ptr<Runtime> runtime_ = std::make_shared<Runtime>(2, 4);
  std::shared_ptr<BotLoops> loops_ = std::make_shared<BotLoops>();
  std::shared_ptr<TaskManager> tasks_ = std::make_shared<TaskManager>();
  std::shared_ptr<LogFolder> folder_;
  std::shared_ptr<TodoScheduler> scheduler_;
  server::ChatBots bots_;
};

// A second signal before the stop or after any of its steps, with nothing accepted left to
// store (the bot connected, its one message stored and handled), exits 0; so does the stop.
TEST_F(ServerParts, ASecondSignalAtAnyStepOfAnIdleStopExitsZero) {
  inject();
  ASSERT_TRUE(fake_->wait_for("acks", 1));
  ASSERT_TRUE(eventually([&] { return stored_messages() == "1"; }));

  StopParts stop = parts();
  EXPECT_EQ(server::status_when_cut_short(stop), 0) << "before the stop";
  std::vector<StopStep> steps;
  std::vector<int> cut_short;
  stop.after_step = [&](StopStep step) {
    steps.push_back(step);
    cut_short.push_back(server::status_when_cut_short(stop));
  };
  EXPECT_EQ(server::stop_in_order(stop, std::chrono::steady_clock::now() + server::kStopBound), 0);
  const std::vector<StopStep> in_order{
      StopStep::chat_starts_ended, StopStep::connections_closed, StopStep::scheduler_stopped,
      StopStep::chats_closed,      StopStep::folding_stopped,    StopStep::runs_stopped,
      StopStep::messages_stored,   StopStep::refusals_written,   StopStep::runs_ended};
  EXPECT_EQ(steps, in_order);
  EXPECT_EQ(cut_short, std::vector<int>(in_order.size(), 0));
}

// A message the platform got its acknowledgement for while the database is locked by another
// program is not stored yet: a second signal then exits 1, naming the possible loss; once the
// message is stored, 0.
TEST_F(ServerParts, ASecondSignalWhileAnAcknowledgedMessageIsNotStoredExitsOne) {
  sqlite3* lock = nullptr;
  ASSERT_EQ(sqlite3_open(dir_.file("data.db").c_str(), &lock), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(lock, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  inject();
  const bool acknowledged = fake_->wait_for("acks", 1);
  testing::internal::CaptureStdout();
  const int status = server::status_when_cut_short(parts());
  const std::string log = testing::internal::GetCapturedStdout();
  sqlite3_exec(lock, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(lock);
  ASSERT_TRUE(acknowledged);
  EXPECT_EQ(status, 1);
  EXPECT_NE(log.find("1 chat message(s) acknowledged to the platform or polled may not be stored"), std::string::npos)
      << log;

  ASSERT_TRUE(eventually([&] { return stored_messages() == "1"; }));
  EXPECT_EQ(server::status_when_cut_short(parts()), 0) << "stored now";
}

// A polled message waiting out its batch's quiet period lives in memory only (its row is stored
// processed): a second signal exits 1 until the stop has kept it for the next start.
TEST_F(ServerParts, ASecondSignalBeforeAPolledMessageIsKeptExitsOne) {
  ASSERT_TRUE(
      db::save_feishu_message(*db_, 1, "om_polled", "oc_g", "group", "ou_a", std::nullopt, "hi", "text", false));
  PendingMessage m;
  m.chat_id = "oc_g";
  m.chat_type = "group";
  m.text = "hi";
  m.trigger_type = "default_response";
  m.message_id = "om_polled";
  m.bot_id = 1;
  m.todo_id = 7;
  m.polled = true;
  bots_.debounce->push(m);
  EXPECT_EQ(server::status_when_cut_short(parts()), 1);
  server::stop_starting_runs(bots_);
  EXPECT_EQ(bots_.debounce->keep_unrun(), 0u);
  EXPECT_EQ(server::status_when_cut_short(parts()), 0);
}

// A history round under way when the stop begins, whose page comes back only once the stop has
// kept the batches left for the next start: the page's messages are left at the platform, not
// stored as polled and then neither run nor kept; the next start's first round hands them on.
TEST_F(ServerParts, APolledPageThatComesAfterTheKeepStepIsLeftForTheNextStart) {
  auto polled = FeishuHistoryFetcher::bots_from_database(*db_, *keyring_);
  ASSERT_EQ(polled.size(), 1u);
  const HistoryBot bot = polled[0];
  bots_.history_fetcher.reset();  // the fixture's poller; this test's rounds are its own
  auto todo = db::create_todo(*db_, "Echo", "Reply to: {{content}}");
  ASSERT_TRUE(todo);
  config_.default_response_todo_id = *todo;
  ASSERT_TRUE(db::add_group_whitelist(*db_, bot.id, "ou_user", std::nullopt));
  ASSERT_TRUE(db::create_feishu_history_chat(*db_, bot.id, "oc_h", std::nullopt));
  const auto now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  nlohmann::json items = nlohmann::json::array();
  for (int i = 1; i <= 3; ++i)
    items.push_back({{"message_id", "om_h" + std::to_string(i)},
                     {"msg_type", "text"},
                     {"chat_id", "oc_h"},
                     {"chat_type", "group"},
                     {"create_time", std::to_string(now_ms)},
                     {"sender", {{"id", "ou_user"}, {"id_type", "open_id"}, {"sender_type", "user"}}},
                     {"body", {{"content", nlohmann::json{{"text", "m" + std::to_string(i)}}.dump()}}}});
  fake_->post("/_fake/history", {{"chat_id", "oc_h"}, {"items", items}});
  fake_->set("history_hold", "1");
  ConfigReader config = [this](const std::function<void(const Config&)>& f) { f(config_); };
  bots_.history_fetcher = FeishuHistoryFetcher::create(db_, config, bots_.listener, loops_);
  std::promise<HistoryRound> ended;
  auto round = ended.get_future();
  bots_.history_fetcher->run_round(bot, [&ended](HistoryRound r) { ended.set_value(std::move(r)); });
  ASSERT_TRUE(fake_->wait_for("history_holds", 1));

  StopParts stop = parts();
  stop.after_step = [&](StopStep step) {
    if (step != StopStep::messages_stored) return;
    fake_->set("history_hold", "0");
    EXPECT_EQ(round.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the round never ended";
  };
  EXPECT_EQ(server::stop_in_order(stop, std::chrono::steady_clock::now() + server::kStopBound), 0);
  // Every polled message stored is run or kept.
  EXPECT_EQ(db_test::RawDb(dir_.file("data.db"))
                .rows("SELECT COUNT(*) FROM feishu_messages WHERE is_history = 1 AND execution_record_id IS NULL "
                      "AND message_id NOT IN (SELECT message_id FROM feishu_waiting_messages)")[0],
            "0");

  // The next start's first round finds them all.
  std::vector<PendingMessage> handed;
  HistoryFetcherOptions options;
  options.enqueue = [&handed](PendingMessage m) { handed.push_back(std::move(m)); };
  auto next = FeishuHistoryFetcher::create(db_, config, bots_.listener, loops_, options);
  std::promise<HistoryRound> next_ended;
  auto next_round = next_ended.get_future();
  next->run_round(bot, [&next_ended](HistoryRound r) { next_ended.set_value(std::move(r)); });
  ASSERT_EQ(next_round.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(handed.size(), 3u);
}

}  // namespace zub::orderly_stop_test
