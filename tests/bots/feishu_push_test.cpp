// The push of execution events: the text of each event kind, which targets get which events by
// level, reloads on a settings notice and after the reload age, and that a loop that falls behind
// never holds up the sender of the events. (Each bot's texts then wait in the bot's own queue of
// platform calls: tests/bots/outbound_worker_test.cpp and tests/server/bots_turns_e2e_test.cpp.)
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <chrono>
#include <memory>
#include <thread>

#include "common/broadcast.hpp"
#include "common/log.hpp"
#include "db/agent_bot.hpp"
#include "support/db_test_support.hpp"
#include "db/feishu_push_target.hpp"
#include "bots/feishu_push.hpp"
#include "support/eventually.hpp"

namespace zub {
namespace {

using db_test::TempDir;
using namespace std::chrono_literals;

events::Output output(std::string type, std::string content) {
  events::Output o;
  o.task_id = "t1";
  o.entry.type = std::move(type);
  o.entry.content = std::move(content);
  return o;
}

events::Finished finished(std::optional<std::string> result, bool success = true) {
  return events::Finished{"t1", 7, "Echo", "claudecode", success, std::move(result)};
}

TEST(FormatEvent, TextsOfEveryEventKind) {
  std::vector<TodoItem> seven;
  for (int i = 1; i <= 7; ++i) seven.push_back(TodoItem{std::nullopt, "step " + std::to_string(i), "pending"});
  const std::string s200(200, 'a');
  const std::string c201 = std::string(200, 'b') + "c";
  const std::string r101 = std::string(100, 'r') + "s";
  struct Case {
    ExecEvent event;
    std::optional<std::string> text;
  } cases[] = {
      {events::Started{"t1", 7, "Echo", "claudecode"},
       "🟢 [开始执行]\n📋 Echo\n⚡ 执行器: claudecode\n🆔 TaskID: t1"},
      {output("user", "  hi \n"), "👤 hi\n🆔 t1"},
      {output("input", "x"), "👤 x\n🆔 t1"},
      {output("error", "x"), "🔴 x\n🆔 t1"},
      {output("stderr", "x"), "🔴 x\n🆔 t1"},
      {output("warning", "x"), "\u26A0\uFE0F x\n🆔 t1"},
      {output("success", "x"), "✅ x\n🆔 t1"},
      {output("Text", "x"), "📝 x\n🆔 t1"},
      {output("text", " \u3000\n\t"), std::nullopt},
      {output("text", s200), "📝 " + s200 + "\n🆔 t1"},
      {output("text", c201), "📝 " + std::string(200, 'b') + "...\n🆔 t1"},
      {output("text", std::string(201, 'x')), "📝 " + std::string(200, 'x') + "...\n🆔 t1"},
      {finished("done"), "📋 Echo\n⚡ 执行器: claudecode\n✅ 成功\n\n📤 结果: done"},
      {finished(" x "), "📋 Echo\n⚡ 执行器: claudecode\n✅ 成功\n\n📤 结果:  x "},
      {finished(""), "📋 Echo\n⚡ 执行器: claudecode\n✅ 成功\n\n📤 结果: "},
      {finished(std::nullopt, false), "📋 Echo\n⚡ 执行器: claudecode\n❌ 失败"},
      {finished(r101), "📋 Echo\n⚡ 执行器: claudecode\n✅ 成功\n\n📤 结果: " + std::string(100, 'r') + "..."},
      {events::TodoProgress{"t1", {}}, std::nullopt},
      {events::TodoProgress{"t1", seven},
       "📋 [进度更新] TaskID: t1\n• step 1 [pending]\n• step 2 [pending]\n• step 3 [pending]\n• step 4 [pending]\n"
       "• step 5 [pending]"},
      {events::Stats{"t1", ExecutionStats{3, 2, 9}}, "📊 [执行统计] TaskID: t1\n🔧 工具调用: 3\n💬 对话轮次: 2"},
      {events::Sync{}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FeishuPushService::format_event(c.event), c.text) << event_json(c.event);
  }
}

TEST(FormatEvent, CharacterLimitsCountCharactersAndPreviewsCutBytesAtCharacterEdges) {
  std::string han;
  for (int i = 0; i < 201; ++i) han += "中";
  EXPECT_EQ(FeishuPushService::format_event(output("text", han)), "📝 " + han.substr(0, 600) + "...\n🆔 t1");
  // "🟢 [开始执行]\n📋 " is 25 bytes; with 11 Chinese characters after it, byte 60 falls inside the 12th.
  std::string text = "🟢 [开始执行]\n📋 " + han.substr(0, 11 * 3);
  ASSERT_EQ(text.size(), 58u);
  EXPECT_EQ(FeishuPushService::byte_preview(text + "中", 60), text);
  EXPECT_EQ(FeishuPushService::byte_preview("ab中", 4), "ab");
  EXPECT_EQ(FeishuPushService::byte_preview("ab中", 5), "ab中");
}

// What the loop hands to the bots: each text recorded as "push <bot> <receive id> <type> <text>";
// while held, a hand-over waits (as a loop that falls behind), and with a delay each one takes
// that long. Thread-safe.
class RecordingSink {
 public:
  Expected<void, std::string> send(const PushTarget& t, const std::string& text) {
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    std::unique_lock lock(mutex_);
    ++entered_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !held_; });
    calls_.push_back("push " + std::to_string(t.bot_id) + " " + t.receive_id + " " + t.receive_id_type + " " + text);
    return {};
  }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  void hold(bool held) {
    std::lock_guard lock(mutex_);
    held_ = held;
    changed_.notify_all();
  }
  // Waits until `n` hand-overs have begun.
  bool wait_entered(int n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return entered_ >= n; });
  }
  std::chrono::milliseconds delay{0};

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> calls_;
  bool held_ = false;
  int entered_ = 0;
};

class PushLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = db_test::open_test_database(dir_);
    ASSERT_TRUE(db_);
    for (const char* app : {"cli_a", "cli_b", "cli_c"}) {
      auto id = db::create_agent_bot(*db_, *keyring_, "feishu", app, app, "s", std::nullopt, std::nullopt);
      ASSERT_TRUE(id);
      bots_.push_back(*id);
    }
  }

  void start(PushServiceOptions options = {}) {
    options.clock = [this] { return now_.load(); };
    auto [service, config_tx] = FeishuPushService::create(
        db_, [sink = sink_](const PushTarget& t, const std::string& text) { return sink->send(t, text); }, options);
    service_ = std::move(service);
    config_tx_ = std::move(config_tx);
    service_->start(events_.subscribe());
  }

  void send(ExecEvent e) { events_.send(std::make_shared<const SentEvent>(std::move(e))); }

  // Sends the event and waits until the loop has taken it (the marker event behind it is seen).
  void send_and_settle(ExecEvent e) {
    send(std::move(e));
    const std::string marker = "marker " + std::to_string(++markers_);
    send(events::Started{marker, 0, "m", "m"});
    ASSERT_TRUE(test::eventually([&] {
      for (const auto& c : sink_->calls()) {
        if (c.find("TaskID: " + marker) != std::string::npos) return true;
      }
      return false;
    }));
  }

  std::vector<std::string> sent_without_markers() {
    std::vector<std::string> out;
    for (const auto& c : sink_->calls()) {
      if (c.find("TaskID: marker") == std::string::npos) out.push_back(c);
    }
    return out;
  }

  TempDir dir_;
  std::shared_ptr<SecretKeyring> keyring_ = db_test::test_keyring(dir_);
  std::shared_ptr<db::Database> db_;
  std::vector<std::int64_t> bots_;
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  BroadcastSender<SentEventPtr> events_{100};
  std::atomic<std::chrono::steady_clock::time_point> now_{std::chrono::steady_clock::now()};
  std::shared_ptr<FeishuPushService> service_;
  std::shared_ptr<BroadcastSender<PushConfigUpdate>> config_tx_;
  int markers_ = 0;
};

TEST_F(PushLoop, LevelsChooseTheEventsAndReceiveIdsFollowTheType) {
  // Bot a: every event to a private chat; bot b: results to a group; bot c: a level that never matches.
  ASSERT_TRUE(db::set_push_level(*db_, bots_[0], "all"));
  ASSERT_TRUE(db::set_p2p_receive_id(*db_, bots_[0], "ou_a"));
  ASSERT_TRUE(db::set_group_chat_id(*db_, bots_[1], "oc_b"));
  ASSERT_TRUE(db::set_p2p_receive_id(*db_, bots_[1], "ou_ignored"));
  ASSERT_TRUE(db::set_receive_id_type(*db_, bots_[1], "chat_id"));
  ASSERT_TRUE(db::set_p2p_receive_id(*db_, bots_[2], "ou_c"));
  ASSERT_TRUE(db::set_push_level(*db_, bots_[2], "everything"));
  start();
  send_and_settle(output("text", "hello"));
  send_and_settle(finished("ok"));
  const std::string a = std::to_string(bots_[0]), b = std::to_string(bots_[1]);
  EXPECT_EQ(
      sent_without_markers(),
      (std::vector<std::string>{"push " + a + " ou_a open_id 📝 hello\n🆔 t1",
                                "push " + a + " ou_a open_id 📋 Echo\n⚡ 执行器: claudecode\n✅ 成功\n\n📤 结果: ok",
                                "push " + b + " oc_b chat_id 📋 Echo\n⚡ 执行器: claudecode\n✅ 成功\n\n📤 结果: ok"}));
}

TEST_F(PushLoop, SettingsNoticeReloadsAtOnceOtherwiseOnlyAfterSixtyWholeSeconds) {
  ASSERT_TRUE(db::set_push_level(*db_, bots_[0], "all"));
  ASSERT_TRUE(db::set_p2p_receive_id(*db_, bots_[0], "ou_a"));
  // Bot b always gets everything: its texts show which events the loop has taken.
  ASSERT_TRUE(db::set_push_level(*db_, bots_[1], "all"));
  ASSERT_TRUE(db::set_p2p_receive_id(*db_, bots_[1], "ou_b"));
  start();
  auto sent_to = [&](const std::string& who, const std::string& text) {
    for (const auto& c : sink_->calls()) {
      if (c.find(" " + who + " ") != std::string::npos && c.find(text) != std::string::npos) return true;
    }
    return false;
  };
  auto wait_for_b = [&](const std::string& text) {
    ASSERT_TRUE(test::eventually([&] { return sent_to("ou_b", text); })) << text;
  };
  send(output("text", "one"));
  wait_for_b("one");
  // Changed behind the loop's back (as a chat command does): not seen at 60 s.
  ASSERT_TRUE(db::set_push_level(*db_, bots_[0], "disabled"));
  now_ = now_.load() + 60s;
  send(output("text", "two"));
  wait_for_b("two");
  EXPECT_TRUE(sent_to("ou_a", "two"));
  // 61 s after the last reload the list is read again.
  now_ = now_.load() + 1s;
  send(output("text", "three"));
  wait_for_b("three");
  EXPECT_FALSE(sent_to("ou_a", "three"));
  // A settings notice reloads at once.
  ASSERT_TRUE(db::set_push_level(*db_, bots_[0], "all"));
  config_tx_->send(PushConfigUpdate{});
  ASSERT_TRUE(test::eventually([&] {
    send(output("text", "four"));
    return sent_to("ou_a", "four");
  }));
}

TEST_F(PushLoop, TheSentTextPreviewStaysOnOneLogLine) {
  ASSERT_TRUE(db::set_push_level(*db_, bots_[0], "all"));
  ASSERT_TRUE(db::set_p2p_receive_id(*db_, bots_[0], "ou_a"));
  start();
  log::init(log::Level::debug);
  testing::internal::CaptureStdout();
  send_and_settle(output("text", "hello"));
  service_.reset();
  const std::string out = testing::internal::GetCapturedStdout();
  log::init(log::Level::info);
  EXPECT_NE(out.find("[feishu-push] queued for bot " + std::to_string(bots_[0]) + ": 📝 hello\\n🆔 t1\n"),
            std::string::npos)
      << out;
}

TEST_F(PushLoop, ALoopThatFallsBehindLosesEventsButNeverHoldsUpTheirSender) {
  ASSERT_TRUE(db::set_push_level(*db_, bots_[0], "all"));
  ASSERT_TRUE(db::set_p2p_receive_id(*db_, bots_[0], "ou_a"));
  sink_->delay = 20ms;
  start();
  for (int i = 0; i < 1000; ++i) send(output("text", "line " + std::to_string(i)));
  // The sender is through with all of them while the loop has handed on only a few.
  EXPECT_LT(sink_->calls().size(), 100u);
  ASSERT_TRUE(test::eventually([&] { return !sink_->calls().empty(); }));
  service_.reset();  // stops the loop
  EXPECT_LT(sink_->calls().size(), 1000u);
}

TEST_F(PushLoop, LagIsLoggedAtMostOnceAMinuteWithTheCountMissed) {
  ASSERT_TRUE(db::set_push_level(*db_, bots_[0], "all"));
  ASSERT_TRUE(db::set_p2p_receive_id(*db_, bots_[0], "ou_a"));
  auto held = sink_;
  start();
  const auto t0 = now_.load();
  testing::internal::CaptureStdout();
  // Five times the loop falls 50 events behind (150 sent while it is held in a send, the channel
  // keeping 100): at 0 s, 10 s, 20 s, 30 s and 61 s. One line at once, the next with the sum of the
  // three lags within the minute once the minute is over; the last lag waits for the next minute.
  int begun = 0;
  for (int round = 0; round < 5; ++round) {
    now_ = t0 + std::chrono::seconds(round < 4 ? round * 10 : 61);
    held->hold(true);
    send(output("text", "first " + std::to_string(round)));
    ASSERT_TRUE(held->wait_entered(++begun));
    for (int i = 0; i < 150; ++i) send(output("text", "r" + std::to_string(round) + " " + std::to_string(i)));
    held->hold(false);
    const std::string last = "r" + std::to_string(round) + " 149";
    ASSERT_TRUE(test::eventually([&] {
      for (const auto& c : held->calls())
        if (c.find(last) != std::string::npos) return true;
      return false;
    }));
    begun = static_cast<int>(held->calls().size());
  }
  service_.reset();
  const std::string out = testing::internal::GetCapturedStdout();
  std::vector<std::string> lines;
  for (std::size_t at = out.find("[feishu-push] lagged"); at != std::string::npos;
       at = out.find("[feishu-push] lagged", at + 1))
    lines.push_back(out.substr(at, out.find('\n', at) - at));
  EXPECT_EQ(lines, (std::vector<std::string>{"[feishu-push] lagged 50 events, skipping",
                                             "[feishu-push] lagged 150 events, skipping"}))
      << out;
}

}  // namespace
}  // namespace zub
