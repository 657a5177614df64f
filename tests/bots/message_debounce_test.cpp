// The message debounce on a manual clock with a recording starter, and once end to end with the
// real engine and the fake agent.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <tuple>

#include "adapters/executor_registry.hpp"
#include "common/json.hpp"
#include "common/runtime.hpp"
#include "db/agent_bot.hpp"
#include "db/database.hpp"
#include "support/db_test_support.hpp"
#include "db/execution.hpp"
#include "db/feishu_message.hpp"
#include "db/feishu_push_target.hpp"
#include "db/feishu_waiting_message.hpp"
#include "db/todo.hpp"
#include "engine/task_manager.hpp"
#include "fakes/manual_debounce_timers.hpp"
#include "models/prompt.hpp"
#include "bots/bot_loops.hpp"
#include "bots/message_debounce.hpp"

namespace zub::message_debounce_test {

using namespace std::chrono_literals;
using db_test::RawDb;
using db_test::TempDir;

class MessageDebounceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = db_test::open_test_database(dir_);
    ASSERT_TRUE(db_);
    for (std::int64_t* b : {&bot_, &bot2_}) {
      auto id = db::create_agent_bot(*db_, *keyring_, "feishu", "Bot", "cli", "s", std::nullopt, std::nullopt);
      ASSERT_TRUE(id);
      *b = *id;
    }
    restart();
  }

  // A new debounce over the same database and starter, as the next start of the server makes.
  void restart() {
    debounce_ = MessageDebounce::create(
        db_, nullptr, timers_,
        [this](RunTodoExecutionRequest r) {
          std::lock_guard lock(mutex_);
          // At the bound of running executions a start that may wait for room writes nothing.
          if (bound_ > 0 && running_ >= bound_ && r.wait_for_room) return StartResult{std::nullopt, "t", true};
          ++running_;
          started_.push_back(r);
          if (during_start_) during_start_();
          if (fail_start_) return StartResult{std::nullopt, "t"};
          // As the store does with the record's write: the answered messages are marked with it.
          const std::int64_t record = 100 + static_cast<std::int64_t>(started_.size());
          for (const auto& m : r.answered_messages)
            EXPECT_TRUE(db::mark_feishu_message_processed(*db_, m.message_id, m.todo_id, record));
          return StartResult{record, "t"};
        },
        [this](std::int64_t record) {
          return record - 100 > ended_.load();  // runs end in the order they started (end_runs)
        });
  }
  // The messages kept for the next start, in order.
  std::string kept() {
    RawDb raw(dir_.file("data.db"));
    std::string out;
    for (const auto& r : raw.rows("SELECT message_id FROM feishu_waiting_messages ORDER BY id")) out += r + ";";
    return out;
  }

  PendingMessage message(const std::string& id, const std::string& text, std::int64_t bot = 0,
                         const std::string& chat = "oc_1", const std::string& chat_type = "p2p") {
    bot = bot ? bot : bot_;
    EXPECT_TRUE(db::save_feishu_message(*db_, bot, id, chat, chat_type, "ou_a", std::nullopt, text, "text", false));
    PendingMessage m;
    m.chat_id = chat;
    m.chat_type = chat_type;
    m.sender_open_id = "ou_a";
    m.text = text;
    m.prompt = "Reply to: {{content}}";
    m.trigger_type = "default_response";
    m.message_id = id;
    m.bot_id = bot;
    m.todo_id = 7;
    return m;
  }
  // A message of the chat-history poller: its row is stored processed, as a history row.
  PendingMessage polled(PendingMessage m) {
    RawDb(dir_.file("data.db"))
        .exec("UPDATE feishu_messages SET is_history = 1, processed = 1 WHERE message_id = '" + *m.message_id + "'");
    m.polled = true;
    return m;
  }
  std::string unprocessed() {
    RawDb raw(dir_.file("data.db"));
    std::string out;
    for (const auto& r : raw.rows("SELECT message_id FROM feishu_messages WHERE processed = 0 ORDER BY id"))
      out += r + ";";
    return out;
  }

  void push(PendingMessage m) {
    debounce_->push(std::move(m));
    timers_->settle();
  }
  std::vector<RunTodoExecutionRequest> started() {
    std::lock_guard lock(mutex_);
    return started_;
  }
  std::string marks() {
    RawDb raw(dir_.file("data.db"));
    std::string out;
    for (const auto& r : raw.rows("SELECT message_id, processed, processed_todo_id, execution_record_id FROM "
                                  "feishu_messages ORDER BY id"))
      out += r + ";";
    return out;
  }

  TempDir dir_;
  std::shared_ptr<SecretKeyring> keyring_ = db_test::test_keyring(dir_);
  std::shared_ptr<db::Database> db_;
  std::int64_t bot_ = 0;
  std::int64_t bot2_ = 0;
  std::shared_ptr<fakes::ManualDebounceTimers> timers_ = std::make_shared<fakes::ManualDebounceTimers>();
  std::shared_ptr<MessageDebounce> debounce_;
  std::mutex mutex_;
  std::vector<RunTodoExecutionRequest> started_;
  bool fail_start_ = false;
  std::function<void()> during_start_;
  std::size_t bound_ = 0;               // of running executions; 0: none
  std::size_t running_ = 0;             // executions started and not ended (end_runs)
  std::atomic<std::int64_t> ended_{0};  // runs ended, the first started first
  void end_runs(std::size_t n) {
    std::lock_guard lock(mutex_);
    running_ -= n;
    ended_ += static_cast<std::int64_t>(n);
  }
};

TEST_F(MessageDebounceTest, OneMessageRunsAfterTheQuietPeriod) {
  push(message("om_1", "hello"));
  timers_->advance(19999ms);
  EXPECT_TRUE(started().empty());
  EXPECT_EQ(debounce_->waiting(), 1u);
  timers_->advance(1ms);
  auto runs = started();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].prompt, "Reply to: {{content}}");
  EXPECT_EQ(runs[0].trigger_type, "default_response");
  EXPECT_EQ(runs[0].todo_id, 7);
  EXPECT_EQ(runs[0].params, (std::map<std::string, std::string>{{"content", "hello"}, {"message", "hello"}}));
  EXPECT_EQ(marks(), "om_1|1|7|101;");
  EXPECT_EQ(debounce_->waiting(), 0u);
  EXPECT_EQ(timers_->live(), 0u);
}

TEST_F(MessageDebounceTest, QuickMessagesMergeAndEachPushRestartsTheQuietPeriod) {
  push(message("om_1", "a"));
  timers_->advance(15s);
  auto b = message("om_2", "b");
  b.todo_id = 8;
  push(b);
  timers_->advance(19s);  // 34 s after the first message: still quiet-counting from the second
  EXPECT_TRUE(started().empty());
  EXPECT_EQ(timers_->live(), 1u);  // the first timer was cancelled
  timers_->advance(1s);
  auto runs = started();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].params->at("content"), "a\n---\nb");
  EXPECT_EQ(runs[0].params->at("message"), "a\n---\nb");
  EXPECT_EQ(runs[0].todo_id, 8);                     // the last message's todo
  EXPECT_EQ(marks(), "om_1|1|7|101;om_2|1|8|101;");  // each with its own todo, one record
}

TEST_F(MessageDebounceTest, QuietPeriodComesFromTheFirstMessagesChatType) {
  ASSERT_TRUE(db::set_debounce_secs(*db_, bot_, "p2p", 0));
  ASSERT_TRUE(db::set_debounce_secs(*db_, bot_, "group", 5));
  ASSERT_TRUE(db::set_debounce_secs(*db_, bot2_, "p2p", -4));
  push(message("om_1", "x", bot_, "oc_1", "p2p"));
  push(message("om_2", "y", bot_, "oc_1", "group"));  // joins the p2p batch: 1 s from now
  push(message("om_3", "z", bot_, "oc_g", "group"));  // 5 s
  push(message("om_4", "w", bot2_, "oc_1", "p2p"));   // same chat id, other bot: its own batch, 1 s
  RawDb(dir_.file("data.db")).exec("DELETE FROM feishu_response_config WHERE bot_id = " + std::to_string(bot2_));
  push(message("om_5", "v", bot2_, "oc_x", "p2p"));  // no row: 20 s
  timers_->advance(1s);
  ASSERT_EQ(started().size(), 2u);
  EXPECT_EQ(started()[0].params->at("content"), "x\n---\ny");
  EXPECT_EQ(started()[1].params->at("content"), "w");
  timers_->advance(4s);
  ASSERT_EQ(started().size(), 3u);
  EXPECT_EQ(started()[2].params->at("content"), "z");
  timers_->advance(15s);
  ASSERT_EQ(started().size(), 4u);
  EXPECT_EQ(started()[3].params->at("content"), "v");
}

TEST_F(MessageDebounceTest, LastMessageDecidesTodoPromptTriggerAndParameters) {
  auto slash = message("om_1", "build it");
  slash.trigger_type = "slash_command";
  slash.executor = "codex";
  slash.todo_id = 3;
  slash.params = std::map<std::string, std::string>{{"slash_command", "/run"}, {"raw_message", "/run build it"}};
  push(slash);
  auto plain = message("om_2", "thanks");
  plain.prompt = "plain prompt";
  push(plain);
  timers_->advance(20s);
  auto runs = started();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].trigger_type, "default_response");
  EXPECT_EQ(runs[0].prompt, "plain prompt");
  EXPECT_EQ(runs[0].executor, std::nullopt);
  EXPECT_EQ(runs[0].todo_id, 7);
  EXPECT_EQ(runs[0].params->size(), 2u);
  EXPECT_EQ(marks(), "om_1|1|3|101;om_2|1|7|101;");
}

TEST_F(MessageDebounceTest, FailedStartStillMarksTheMessagesWithoutARecord) {
  fail_start_ = true;
  push(message("om_1", "a"));
  auto no_id = message("om_2", "b");
  no_id.message_id.reset();
  push(no_id);
  timers_->advance(20s);
  EXPECT_EQ(started().size(), 1u);
  EXPECT_EQ(marks(), "om_1|1|7|NULL;om_2|0|NULL|NULL;");
}

// The server's stop: a batch whose start the stop refused leaves its messages unprocessed; a
// batch waiting is never run, nor one that a message after the stop begins; each is named in one
// WARN line with its bot, chat and message count.
TEST_F(MessageDebounceTest, AStopRunsNoBatchAndNamesEachOneLeft) {
  during_start_ = [this] {
    during_start_ = nullptr;
    fail_start_ = true;
    EXPECT_FALSE(debounce_->stop(std::chrono::steady_clock::now())) << "this batch is still firing";
  };
  testing::internal::CaptureStdout();
  push(message("om_1", "firing"));
  timers_->advance(10s);
  push(message("om_2", "waiting", bot2_, "oc_2"));
  timers_->advance(10s);
  ASSERT_EQ(started().size(), 1u);
  push(message("om_3", "after the stop"));
  push(message("om_4", "after the stop too"));
  timers_->advance(60s);
  EXPECT_EQ(started().size(), 1u);
  EXPECT_EQ(timers_->live(), 0u);
  EXPECT_EQ(debounce_->keep_unrun(), 0u) << "every one kept";
  const std::string out = testing::internal::GetCapturedStdout();
  for (const auto& [count, bot, chat, ids] :
       {std::tuple{1, bot_, "oc_1", "om_1"}, {1, bot2_, "oc_2", "om_2"}, {2, bot_, "oc_1", "om_3, om_4"}}) {
    const std::string line = "WARN zub::services::message_debounce: [debounce] " + std::to_string(count) +
                             " message(s) of bot " + std::to_string(bot) + " in chat " + chat + " not run";
    const auto at = out.find(line);
    ASSERT_NE(at, std::string::npos) << line << "\n" << out;
    const std::string whole = out.substr(at, out.find('\n', at) - at);
    EXPECT_TRUE(whole.ends_with("(kept to run at the next start): " + std::string(ids))) << whole;
  }
  // Live messages wait as their unprocessed rows, nothing else is kept for them.
  EXPECT_EQ(marks(), "om_1|0|NULL|NULL;om_2|0|NULL|NULL;om_3|0|NULL|NULL;om_4|0|NULL|NULL;");
  EXPECT_EQ(kept(), "");
  EXPECT_TRUE(debounce_->stop(std::chrono::steady_clock::now())) << "nothing fires any more";
}

// The signal comes while the second part of a split batch starts: that start completes, no
// later part starts, and the rest of the batch is kept and named with its message ids.
TEST_F(MessageDebounceTest, AStopDuringASplitBatchStartsNoFurtherPart) {
  std::vector<std::string> ids;
  for (int i = 0; i < 300; ++i) {
    ids.push_back("om_" + std::to_string(i));
    debounce_->push(message(ids.back(), std::to_string(i) + ":" + std::string(900, 'a')));
  }
  timers_->settle();
  during_start_ = [this] {
    if (started_.size() == 2) debounce_->stop_firing();
  };
  testing::internal::CaptureStdout();
  timers_->advance(20s);
  ASSERT_EQ(started().size(), 2u);
  EXPECT_TRUE(debounce_->stop(std::chrono::steady_clock::now()));
  EXPECT_EQ(debounce_->keep_unrun(), 0u);
  const std::string out = testing::internal::GetCapturedStdout();

  // The messages of the two parts that started are marked; the others are kept, in order.
  RawDb raw(dir_.file("data.db"));
  const std::size_t ran = std::stoul(raw.one("SELECT COUNT(*) FROM feishu_messages WHERE processed = 1"));
  ASSERT_GT(ran, 100u);
  ASSERT_LT(ran, 300u);
  EXPECT_EQ(raw.one("SELECT MAX(execution_record_id) FROM feishu_messages"), "102");
  std::string rest;
  for (std::size_t i = ran; i < ids.size(); ++i) rest += ids[i] + ";";
  EXPECT_EQ(unprocessed(), rest);
  EXPECT_EQ(kept(), "");
  std::string named;
  for (std::size_t i = ran; i < ids.size(); ++i) named += (named.empty() ? "" : ", ") + ids[i];
  const std::string line = "[debounce] " + std::to_string(300 - ran) + " message(s) of bot " + std::to_string(bot_) +
                           " in chat oc_1 not run: the server stopped before ";
  const auto at = out.find(line);
  ASSERT_NE(at, std::string::npos) << out.substr(0, 2000);
  const std::string whole = out.substr(at, out.find('\n', at) - at);
  EXPECT_NE(whole.find(" executions started (kept to run at the next start): " + named), std::string::npos)
      << whole.substr(0, 300);
  EXPECT_TRUE(whole.ends_with(named));
}

// The next start runs the polled messages a stop kept, as one batch per chat in the order kept,
// once: a third start runs nothing again. A kept message older than the history catch-up's
// maximum age is named, not run.
TEST_F(MessageDebounceTest, KeptMessagesRunOnceAtTheNextStartAndOldOnesAreNamed) {
  push(polled(message("om_1", "a")));
  push(polled(message("om_2", "b")));
  push(polled(message("om_3", "old", bot2_, "oc_2")));
  push(polled(message("om_4", "also old", bot2_, "oc_2")));
  EXPECT_TRUE(debounce_->stop(std::chrono::steady_clock::now()));
  EXPECT_EQ(debounce_->keep_unrun(), 0u);
  EXPECT_EQ(kept(), "om_1;om_2;om_3;om_4;");
  RawDb raw(dir_.file("data.db"));
  raw.exec(
      "UPDATE feishu_messages SET created_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-601 seconds') "
      "WHERE message_id IN ('om_3', 'om_4')");

  restart();
  testing::internal::CaptureStdout();
  EXPECT_EQ(debounce_->resume_kept(600), 2u);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("WARN zub::services::message_debounce: [debounce] 2 message(s) of bot " + std::to_string(bot2_) +
                     " in chat oc_2 left waiting by the last stop are older than 600 s and not run: om_3, om_4"),
            std::string::npos)
      << out;
  timers_->settle();
  timers_->advance(20s);
  auto runs = started();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].params->at("content"), "a\n---\nb");
  EXPECT_EQ(runs[0].prompt, "Reply to: {{content}}");
  EXPECT_EQ(runs[0].todo_id, 7);
  EXPECT_EQ(marks(), "om_1|1|7|101;om_2|1|7|101;om_3|1|NULL|NULL;om_4|1|NULL|NULL;");

  restart();
  EXPECT_EQ(debounce_->resume_kept(600), 0u);
  timers_->settle();
  timers_->advance(60s);
  EXPECT_EQ(started().size(), 1u);
  EXPECT_EQ(kept(), "");
}

// What a kept message carries comes back whole: the rule's executor, trigger and parameters, and
// a message stored at a time that does not read as one (it counts as new).
TEST_F(MessageDebounceTest, AKeptMessageRunsWithEverythingItsBatchHad) {
  auto slash = polled(message("om_1", "now"));
  slash.executor = "codex";
  slash.trigger_type = "slash_command";
  slash.params = std::map<std::string, std::string>{{"raw_message", "/deploy now"}, {"slash_command", "/deploy"}};
  push(slash);
  EXPECT_TRUE(debounce_->stop(std::chrono::steady_clock::now()));
  EXPECT_EQ(debounce_->keep_unrun(), 0u);
  RawDb raw(dir_.file("data.db"));
  raw.exec("UPDATE feishu_messages SET created_at = 'garbled' WHERE message_id = 'om_1'");

  restart();
  EXPECT_EQ(debounce_->resume_kept(600), 1u);
  timers_->settle();
  timers_->advance(20s);
  auto runs = started();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].executor, std::optional<std::string>("codex"));
  EXPECT_EQ(runs[0].trigger_type, "slash_command");
  EXPECT_EQ(runs[0].params,
            (std::map<std::string, std::string>{
                {"content", "now"}, {"message", "now"}, {"raw_message", "/deploy now"}, {"slash_command", "/deploy"}}));
}

// A live message an earlier version kept at its stop is only forgotten at the start: its
// unprocessed row is the bot's waiting work, answered from there once.
TEST_F(MessageDebounceTest, ALiveMessageKeptByAnEarlierVersionIsLeftToItsRow) {
  message("om_1", "a");
  ASSERT_TRUE(db::keep_waiting_messages(
      *db_, {db::WaitingMessage{"om_1", bot_, "oc_1", "p2p", "ou_a", "a", "Reply to: {{content}}", "default_response",
                                std::nullopt, 7, std::nullopt}}));
  ASSERT_EQ(kept(), "om_1;");
  EXPECT_EQ(debounce_->resume_kept(600), 0u);
  timers_->settle();
  timers_->advance(60s);
  EXPECT_TRUE(started().empty());
  EXPECT_EQ(kept(), "");
  EXPECT_EQ(unprocessed(), "om_1;");
}

TEST_F(MessageDebounceTest, MessageDuringAFiringBatchStartsANewBatch) {
  during_start_ = [this] {
    during_start_ = nullptr;
    debounce_->push(message("om_2", "late"));
  };
  push(message("om_1", "first"));
  timers_->advance(20s);
  ASSERT_EQ(started().size(), 1u);
  EXPECT_EQ(started()[0].params->at("content"), "first");
  timers_->settle();
  timers_->advance(19s);
  EXPECT_EQ(started().size(), 1u);
  timers_->advance(1s);
  ASSERT_EQ(started().size(), 2u);
  EXPECT_EQ(started()[1].params->at("content"), "late");
}

TEST_F(MessageDebounceTest, FloodOfOneChatIsOneExecutionAndNothingIsLost) {
  std::string expected;
  for (int i = 0; i < 1000; ++i) {
    debounce_->push(message("om_" + std::to_string(i), std::to_string(i)));
    expected += (i ? "\n---\n" : "") + std::to_string(i);
  }
  timers_->settle();
  EXPECT_EQ(timers_->live(), 1u);
  timers_->advance(20s);
  auto runs = started();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].params->at("content"), expected);
  RawDb raw(dir_.file("data.db"));
  EXPECT_EQ(raw.one("SELECT COUNT(*), SUM(processed), MIN(execution_record_id) FROM feishu_messages"), "1000|1000|101");
}

TEST_F(MessageDebounceTest, ALongBurstRunsAsSeveralExecutionsInOrderEachWithinThePromptBound) {
  // 1,000 texts of about 900 bytes: some 900 KB merged, far more than one program argument takes.
  std::vector<std::string> texts;
  for (int i = 0; i < 1000; ++i) {
    texts.push_back(std::to_string(i) + ":" + std::string(900, 'a' + i % 26));
    debounce_->push(message("om_" + std::to_string(i), texts.back()));
  }
  timers_->settle();
  timers_->advance(20s);
  auto runs = started();
  ASSERT_GE(runs.size(), 9u);
  std::vector<std::string> seen;
  std::size_t first_message = 0;
  for (std::size_t r = 0; r < runs.size(); ++r) {
    const std::string prompt = replace_placeholders(runs[r].prompt, *runs[r].params);
    EXPECT_LE(prompt.size(), kMaxPromptBytes) << r;
    const std::string& merged = runs[r].params->at("content");
    std::size_t count = 0;
    for (std::size_t start = 0;; ++count) {
      auto sep = merged.find("\n---\n", start);
      seen.push_back(merged.substr(start, sep == std::string::npos ? std::string::npos : sep - start));
      if (sep == std::string::npos) break;
      start = sep + 5;
    }
    ++count;
    // Each part is as long as the bound allows: the next text would not have fitted.
    if (r + 1 < runs.size()) {
      EXPECT_GT(prompt.size() + 5 + texts[first_message + count].size(), kMaxPromptBytes) << r;
    }
    // Each message is marked with the execution of its own part.
    RawDb raw(dir_.file("data.db"));
    EXPECT_EQ(raw.one("SELECT COUNT(*) FROM feishu_messages WHERE execution_record_id = " + std::to_string(101 + r)),
              std::to_string(count));
    first_message += count;
  }
  EXPECT_EQ(seen, texts);
  RawDb raw(dir_.file("data.db"));
  EXPECT_EQ(raw.one("SELECT COUNT(*), SUM(processed) FROM feishu_messages"), "1000|1000");
}

// Parts refused at the bound of running executions wait for room, their messages unprocessed,
// and start in their order as runs end; a later batch of the chat waits behind them. Nothing
// fails, and the part waiting is named once with its message ids.
TEST_F(MessageDebounceTest, PartsBeyondTheRunningBoundWaitForRoomInTheirOrder) {
  bound_ = 4;
  std::vector<std::string> texts;
  std::string waiting;
  for (int i = 0; i < 10; ++i) {
    texts.push_back(std::to_string(i) + ":" + std::string(60 * 1024, 'a'));  // one message per part
    debounce_->push(message("om_" + std::to_string(i), texts.back()));
    if (i >= 4) waiting += "om_" + std::to_string(i) + ";";
  }
  timers_->settle();
  testing::internal::CaptureStdout();
  timers_->advance(20s);
  EXPECT_EQ(started().size(), 4u);
  EXPECT_EQ(unprocessed(), waiting);
  // A later batch of the same chat falls due meanwhile: it waits behind the first one's parts.
  texts.push_back("after");
  push(message("om_10", texts.back()));
  timers_->advance(25s);
  EXPECT_EQ(started().size(), 4u);
  for (int round = 0; round < 10 && started().size() < texts.size(); ++round) {
    end_runs(std::min<std::size_t>(2, running_));
    timers_->advance(MessageDebounce::kRoomRetry);
  }
  const std::string out = testing::internal::GetCapturedStdout();
  std::vector<std::string> contents;
  for (const auto& r : started()) contents.push_back(r.params->at("content"));
  EXPECT_EQ(contents, texts);
  EXPECT_EQ(unprocessed(), "");
  EXPECT_EQ(out.find("failed to execute"), std::string::npos) << out;
  const std::string named = "[debounce] 1 message(s) of bot " + std::to_string(bot_) +
                            " in chat oc_1 wait for room: the running executions are at their bound, their execution "
                            "starts once one has ended: om_4\n";
  EXPECT_NE(out.find(named), std::string::npos) << out;
}

// At the bound the bots take turns: a bot with many parts (six chats due at once, two of them
// running) waits behind the bots that began waiting after it with none running, whichever bot's
// retry comes first (here always the first bot's, just after each run's end): their first parts
// take the first room that frees, then its parts go on.
TEST_F(MessageDebounceTest, BotsTakeTurnsForTheRoomThatFrees) {
  auto third = db::create_agent_bot(*db_, *keyring_, "feishu", "Bot", "cli", "s", std::nullopt, std::nullopt);
  ASSERT_TRUE(third);
  for (std::int64_t bot : {bot_, bot2_, *third}) ASSERT_TRUE(db::set_debounce_secs(*db_, bot, "p2p", 1));
  bound_ = 2;
  for (int c = 0; c < 6; ++c)
    push(message("om_a" + std::to_string(c), "a" + std::to_string(c), bot_, "oc_a" + std::to_string(c)));
  timers_->advance(1000ms);  // the six fall due: two start, the rest wait for room
  ASSERT_EQ(started().size(), 2u);
  timers_->advance(200ms);
  testing::internal::CaptureStdout();
  push(message("om_b", "b", bot2_, "oc_b"));
  push(message("om_c", "c", *third, "oc_c"));
  timers_->advance(1250ms);  // both due, ahead of the first bot, no room yet
  EXPECT_EQ(started().size(), 2u);
  for (int round = 0; round < 20 && started().size() < 8; ++round) {
    end_runs(1);  // a run ends just before the first bot's next retry
    timers_->advance(500ms);
  }
  const std::string out = testing::internal::GetCapturedStdout();
  std::vector<std::string> order;
  for (const auto& r : started()) order.push_back(r.params->at("content"));
  EXPECT_EQ(order, (std::vector<std::string>{"a0", "a1", "b", "c", "a2", "a3", "a4", "a5"}));
  EXPECT_EQ(unprocessed(), "");
  // The bots that waited behind another are named as waiting for room.
  EXPECT_NE(out.find("[debounce] 1 message(s) of bot " + std::to_string(bot2_) + " in chat oc_b wait for room"),
            std::string::npos)
      << out;
}

// The quiet period counts from each message's arrival, not from when it was handed on: a message
// that arrives once its batch's quiet period has passed begins the next batch, even when the
// batch's call has not run yet.
TEST_F(MessageDebounceTest, TheQuietPeriodCountsFromArrival) {
  ASSERT_TRUE(db::set_debounce_secs(*db_, bot_, "p2p", 1));
  for (const auto& [gap, batches] : {std::pair{1006ms, 2u}, std::pair{994ms, 1u}}) {
    SCOPED_TRACE(gap.count());
    const std::size_t before = started().size();
    const auto first = timers_->now() + 10s;
    PendingMessage a = message("om_a" + std::to_string(gap.count()), "a");
    a.arrived = first;
    push(a);
    PendingMessage b = message("om_b" + std::to_string(gap.count()), "b");
    b.arrived = first + gap;
    push(b);
    timers_->advance(60s);
    EXPECT_EQ(started().size() - before, batches);
  }
  // A message handed on late, long after it arrived, waits out only what is left of its quiet
  // period.
  PendingMessage late = message("om_late", "late");
  late.arrived = timers_->now() - 5s;
  const std::size_t before = started().size();
  push(late);
  EXPECT_EQ(started().size(), before + 1);
}

TEST(SplitBatch, PartsFollowTheRenderedPromptAndAnOversizedMessageRunsAlone) {
  auto msg = [](std::string text, std::string prompt = "Reply to: {{content}}") {
    PendingMessage m;
    m.text = std::move(text);
    m.prompt = std::move(prompt);
    return m;
  };
  auto sizes = [](const std::vector<std::vector<PendingMessage>>& parts) {
    std::vector<std::size_t> out;
    for (const auto& p : parts) out.push_back(p.size());
    return out;
  };
  // Bound 40: "Reply to: " is 10 bytes, so 30 bytes of merged text fit.
  const std::string ten(10, 'x');
  EXPECT_EQ(sizes(split_batch({msg(ten), msg(ten)}, 40)), (std::vector<std::size_t>{2}));  // 10+5+10
  EXPECT_EQ(sizes(split_batch({msg(ten), msg(ten), msg(ten)}, 40)), (std::vector<std::size_t>{2, 1}));
  // A template using the text twice fills twice as fast; the last message's template counts.
  EXPECT_EQ(sizes(split_batch({msg(ten), msg(ten, "{{content}}{{message}}")}, 40)), (std::vector<std::size_t>{1, 1}));
  // Too big alone: a part of its own, its neighbours untouched and in order.
  auto parts = split_batch({msg("a"), msg(std::string(100, 'b')), msg("c")}, 40);
  ASSERT_EQ(sizes(parts), (std::vector<std::size_t>{1, 1, 1}));
  EXPECT_EQ(parts[0][0].text, "a");
  EXPECT_EQ(parts[2][0].text, "c");
  EXPECT_TRUE(split_batch({}, 40).empty());
}

// --- the real engine, runtime timers and the fake agent as "claude" ----------------------------

TEST(MessageDebounceEngineTest, TwoQuickMessagesMakeOneExecutionWithTheMergedText) {
  namespace fs = std::filesystem;
  TempDir dir;
  fs::create_directories(dir.path / "bin");
  fs::create_symlink(fs::path(ZUB_FAKES_DIR) / "fake_agent", dir.path / "bin" / "claude");
  const std::string record_file = dir.file("record.jsonl");
  ::setenv("ZUB_FAKE_RECORD", record_file.c_str(), 1);

  auto opened = db::Database::open(dir.file("data.db"));
  ASSERT_TRUE(opened);
  auto db = *opened;
  auto keyring = db_test::test_keyring(dir);
  auto bot = db::create_agent_bot(*db, *keyring, "feishu", "Bot", "cli", "s", std::nullopt, std::nullopt);
  ASSERT_TRUE(bot);
  ASSERT_TRUE(db::set_debounce_secs(*db, *bot, "p2p", 1));
  auto todo = db::create_todo(*db, "Echo", "Reply to: {{content}}");
  ASSERT_TRUE(todo);
  auto registry = std::make_shared<ExecutorRegistry>();
  ASSERT_TRUE(registry->register_by_name("claude_code", (dir.path / "bin" / "claude").string()));
  auto runtime = std::make_shared<Runtime>(2, 2);
  auto tasks = std::make_shared<TaskManager>();
  auto engine = std::make_shared<const Engine>(Services{db, registry, make_event_channel(), tasks, runtime});
  // What a kill -9 would leave the moment the start returns, before anything else runs: once the
  // run's record exists its messages are processed with it, so the next start does not run them again.
  std::mutex seen_mutex;
  std::vector<std::string> seen_at_start;
  auto debounce = MessageDebounce::create(db, engine, std::make_shared<BotLoops>(), [&](RunTodoExecutionRequest r) {
    StartResult started = engine->start(std::move(r));
    RawDb raw(dir.file("data.db"));
    std::lock_guard lock(seen_mutex);
    seen_at_start = raw.rows(
        "SELECT (SELECT COUNT(*) FROM execution_records) || ':' || message_id || '|' || processed "
        "|| '|' || IFNULL(execution_record_id, '-') FROM feishu_messages ORDER BY id");
    return started;
  });

  for (auto [id, text] : {std::pair{"om_a", "a"}, std::pair{"om_b", "b"}}) {
    ASSERT_TRUE(
        db::save_feishu_message(*db, *bot, id, "oc_1", "p2p", "ou_a", std::nullopt, std::string(text), "text", false));
    PendingMessage m;
    m.chat_id = "oc_1";
    m.chat_type = "p2p";
    m.text = text;
    m.prompt = "Reply to: {{content}}";
    m.trigger_type = "default_response";
    m.message_id = id;
    m.bot_id = *bot;
    m.todo_id = *todo;
    debounce->push(std::move(m));
  }

  auto finished = [&] {
    auto rows = db::get_execution_records(*db, *todo, 1, 10);
    return rows && rows->first.size() == 1 && rows->first[0].status == ExecutionStatus::success;
  };
  auto end = std::chrono::steady_clock::now() + 30s;
  while (!finished() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(finished());
  auto rows = db::get_execution_records(*db, *todo, 1, 10);
  const auto& record = rows->first[0];
  EXPECT_EQ(record.trigger_type, "default_response");

  std::ifstream in(record_file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 1u);  // one agent run
  auto rec = json::parse(lines[0]);
  ASSERT_TRUE(rec);
  EXPECT_EQ((*rec)["argv"].back().get<std::string>(), "Reply to: a\n---\nb");

  {
    const std::string mark = "|1|" + std::to_string(record.id);
    std::lock_guard lock(seen_mutex);
    EXPECT_EQ(seen_at_start, (std::vector<std::string>{"1:om_a" + mark, "1:om_b" + mark}));
  }
  RawDb raw(dir.file("data.db"));
  EXPECT_EQ(raw.rows("SELECT processed, processed_todo_id, execution_record_id FROM feishu_messages ORDER BY id"),
            (std::vector<std::string>(2, "1|" + std::to_string(*todo) + "|" + std::to_string(record.id))));
  ::unsetenv("ZUB_FAKE_RECORD");
  runtime.reset();
}

}  // namespace zub::message_debounce_test
