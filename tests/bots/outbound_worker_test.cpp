// A bot's platform calls (reactions, replies, pushed texts), made one after another from their
// ends: made in order while the platform answers, never holding up the caller while it does not,
// and what its bounded queue cannot take named with its bot, target and count.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_bot_outbound.hpp"
#include "bots/outbound_worker.hpp"
#include "support/eventually.hpp"

namespace zub {
namespace {

using namespace std::chrono_literals;

// Reaction additions (and removals, when told so) are not answered while the outbound is held, as
// against a platform that does not answer: their ends wait and come, on the releasing thread, once
// it is released.
class HeldReactions : public fakes::FakeBotOutbound {
 public:
  void add_reaction_async(std::int64_t bot_id, const std::string& message_id, const std::string& emoji_type,
                          ReactionAdded done) override {
    answer_when_released([this, bot_id, message_id, emoji_type, done] {
      fakes::FakeBotOutbound::add_reaction_async(bot_id, message_id, emoji_type, done);
    });
  }
  void delete_reaction_async(std::int64_t bot_id, const std::string& message_id, const std::string& reaction_id,
                             std::function<void()> done) override {
    auto answer = [this, bot_id, message_id, reaction_id, done] {
      fakes::FakeBotOutbound::delete_reaction_async(bot_id, message_id, reaction_id, done);
    };
    if (hold_removals)
      answer_when_released(answer);
    else
      answer();
  }
  void send_text_async(std::int64_t bot_id, const std::string& receive_id, const std::string& receive_id_type,
                       const std::string& text, std::function<void()> done) override {
    auto answer = [this, bot_id, receive_id, receive_id_type, text, done] {
      fakes::FakeBotOutbound::send_text_async(bot_id, receive_id, receive_id_type, text, done);
    };
    if (hold_texts)
      answer_when_released(answer);
    else
      answer();
  }
  void hold(bool held) {
    std::vector<std::function<void()>> answers;
    {
      std::lock_guard lock(mutex_);
      held_ = held;
      if (!held) answers.swap(held_answers_);
    }
    for (auto& answer : answers) answer();
  }
  std::atomic<bool> hold_removals{false};
  std::atomic<bool> hold_texts{false};
  std::atomic<int> entered{0};  // calls that reached the platform

 private:
  void answer_when_released(std::function<void()> answer) {
    ++entered;
    {
      std::lock_guard lock(mutex_);
      if (held_) {
        held_answers_.push_back(std::move(answer));
        return;
      }
    }
    answer();
  }
  std::mutex mutex_;
  std::vector<std::function<void()>> held_answers_;
  bool held_ = false;
};

TEST(OutboundWorker, AnsweringPlatformGetsEveryReactionAddedThenRemovedInOrder) {
  auto inner = std::make_shared<fakes::FakeBotOutbound>();
  OutboundWorker worker(inner, 2s);
  worker.send_text(7, "ou_a", "open_id", "hi");
  EXPECT_EQ(inner->calls(), (std::vector<std::string>{"send_text 7 ou_a open_id hi"}));  // at once: nothing waits
  for (const char* m : {"om_1", "om_2"}) worker.unmark_message(worker.mark_message(7, m, "THUMBSUP"));
  worker.delete_reaction(7, "om_0", "r0", [] {});
  ASSERT_TRUE(test::eventually([&] { return inner->calls().size() == 6; }));
  EXPECT_EQ(inner->calls(), (std::vector<std::string>{"send_text 7 ou_a open_id hi", "add_reaction 7 om_1 THUMBSUP",
                                                      "delete_reaction 7 om_1 r1", "add_reaction 7 om_2 THUMBSUP",
                                                      "delete_reaction 7 om_2 r2", "delete_reaction 7 om_0 r0"}));
}

// Marks and command replies never wait for the platform: they are queued behind the call under
// way and made in order, each removal after its reaction; a mark asked for once a call has hung
// past the wait is skipped.
TEST(OutboundWorker, MarksAndRepliesAreQueuedNeverWaitedFor) {
  auto inner = std::make_shared<HeldReactions>();
  inner->hold(true);
  OutboundWorker worker(inner, 1s);
  auto first = worker.mark_message(7, "om_1", "THUMBSUP");  // with the platform, unanswered
  worker.send_text(7, "ou_a", "open_id", "done");
  worker.unmark_message(first);
  auto second = worker.mark_message(7, "om_2", "THUMBSUP");
  worker.unmark_message(second);
  EXPECT_EQ(inner->entered.load(), 1);
  EXPECT_TRUE(inner->calls().empty());
  std::this_thread::sleep_for(1200ms);
  worker.unmark_message(worker.mark_message(7, "om_3", "THUMBSUP"));  // the call hangs past the wait
  inner->hold(false);
  const std::vector<std::string> made{"add_reaction 7 om_1 THUMBSUP", "send_text 7 ou_a open_id done",
                                      "delete_reaction 7 om_1 r1", "add_reaction 7 om_2 THUMBSUP",
                                      "delete_reaction 7 om_2 r2"};
  ASSERT_TRUE(test::eventually([&] { return inner->calls().size() == made.size(); }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(inner->calls(), made);
}

// A mark's completions come where its calls end, never on the marking thread while the platform
// holds the call: the addition's with the reaction's id, the removal's once the removal is made.
TEST(OutboundWorker, AMarksCompletionsComeOnceItsCallsHaveEnded) {
  auto inner = std::make_shared<HeldReactions>();
  inner->hold(true);
  OutboundWorker worker(inner, 2s);
  std::mutex mutex;
  std::vector<std::string> heard;
  auto hear = [&](std::string what) {
    std::lock_guard lock(mutex);
    heard.push_back(std::move(what));
  };
  auto heard_so_far = [&] {
    std::lock_guard lock(mutex);
    return heard;
  };
  auto mark = worker.mark_message(7, "om_1", "THUMBSUP",
                                  [&](std::optional<std::string> id) { hear("added " + id.value_or("-")); });
  worker.unmark_message(mark, [&] { hear("removed"); });
  ASSERT_TRUE(test::eventually([&] { return inner->entered.load() == 1; }));
  EXPECT_TRUE(heard_so_far().empty());
  inner->hold(false);
  ASSERT_TRUE(test::eventually([&] { return heard_so_far().size() == 2; }));
  EXPECT_EQ(heard_so_far(), (std::vector<std::string>{"added r1", "removed"}));
  EXPECT_EQ(inner->calls(), (std::vector<std::string>{"add_reaction 7 om_1 THUMBSUP", "delete_reaction 7 om_1 r1"}));

  // A reaction the platform gives no id for: the addition's completion hears none, and nothing is
  // removed, so the removal's completion never comes.
  inner->give_reaction_ids = false;
  auto unmade = worker.mark_message(7, "om_2", "THUMBSUP",
                                    [&](std::optional<std::string> id) { hear("added " + id.value_or("-")); });
  worker.unmark_message(unmade, [&] { hear("removed"); });
  ASSERT_TRUE(test::eventually([&] { return heard_so_far().size() == 3; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(heard_so_far().back(), "added -");
  EXPECT_EQ(heard_so_far().size(), 3u);
}

// While a call hangs past the wait, the messages after it go unmarked at once (none sent), the
// one that hangs keeps its removal for its late answer, and marks work again afterwards; the
// worker goes without waiting for a call that hangs.
TEST(OutboundWorker, AHangingPlatformLeavesMessagesUnmarkedWithoutHoldingUpAnything) {
  auto inner = std::make_shared<HeldReactions>();
  inner->hold(true);
  OutboundWorker worker(inner, 300ms);
  worker.unmark_message(worker.mark_message(7, "om_1", "THUMBSUP"));
  ASSERT_TRUE(test::eventually([&] { return inner->entered.load() == 1; }));
  std::this_thread::sleep_for(400ms);
  for (int i = 2; i <= 100; ++i) worker.unmark_message(worker.mark_message(7, "om_" + std::to_string(i), "THUMBSUP"));
  EXPECT_EQ(inner->entered.load(), 1);
  inner->hold(false);
  ASSERT_TRUE(test::eventually([&] { return inner->calls().size() == 2; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(inner->calls(), (std::vector<std::string>{"add_reaction 7 om_1 THUMBSUP", "delete_reaction 7 om_1 r1"}));
  worker.unmark_message(worker.mark_message(7, "om_101", "THUMBSUP"));
  ASSERT_TRUE(test::eventually([&] { return inner->calls().size() == 4; }));
  EXPECT_EQ(inner->calls()[2], "add_reaction 7 om_101 THUMBSUP");

  inner->hold(true);
  auto gone = std::make_unique<OutboundWorker>(inner, 50ms);
  gone->mark_message(7, "om_102", "THUMBSUP");
  std::atomic<bool> reset{false};
  std::thread going([&] {
    gone.reset();
    reset = true;
  });
  EXPECT_TRUE(test::eventually([&] { return reset.load(); }, 20s));
  inner->hold(false);
  going.join();
}

// A removal told of its end hears of it once the platform has answered it, not when it is queued.
TEST(OutboundWorker, ARemovalsCompletionComesOnceItsCallHasEnded) {
  auto inner = std::make_shared<HeldReactions>();
  inner->hold_removals = true;
  inner->hold(true);
  OutboundWorker worker(inner, 2s);
  std::atomic<int> done{0};
  worker.delete_reaction(7, "om_1", "r1", [&] { ++done; });
  worker.delete_reaction(7, "om_2", "r2", [] {});
  ASSERT_TRUE(test::eventually([&] { return inner->entered.load() == 1; }));
  EXPECT_EQ(done.load(), 0);
  inner->hold(false);
  EXPECT_TRUE(test::eventually([&] { return done.load() == 1 && inner->calls().size() == 2; }));
  EXPECT_EQ(done.load(), 1);
}

TEST(OutboundWorker, SkipsAreLoggedOnceAMinuteWithTheirCountAndTheRestWhenTheWorkerGoes) {
  auto inner = std::make_shared<HeldReactions>();
  inner->hold(true);
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  std::mutex clock_mutex;
  auto worker = std::make_unique<OutboundWorker>(inner, 200ms, OutboundWorker::kDefaultMaxQueued, [&] {
    std::lock_guard lock(clock_mutex);
    return now;
  });
  auto advance = [&](std::chrono::seconds by) {
    std::lock_guard lock(clock_mutex);
    now += by;
  };
  testing::internal::CaptureStdout();
  worker->mark_message(7, "om_1", "THUMBSUP");  // sent and unanswered
  ASSERT_TRUE(test::eventually([&] { return inner->entered.load() == 1; }));
  std::this_thread::sleep_for(300ms);
  for (int i = 2; i <= 4; ++i) worker->mark_message(7, "om_" + std::to_string(i), "THUMBSUP");
  advance(std::chrono::seconds(30));
  for (int i = 5; i <= 8; ++i) worker->mark_message(7, "om_" + std::to_string(i), "THUMBSUP");
  std::string out = testing::internal::GetCapturedStdout();
  // The first skip at once, the six after it within the minute held back.
  const std::string first = "INFO zub::services::feishu_outbound: [feishu:7] 1 reaction(s) skipped";
  const auto first_line = out.find(first);
  EXPECT_NE(first_line, std::string::npos) << out;
  EXPECT_EQ(out.find("reaction(s) skipped", first_line + first.size()), std::string::npos) << out;

  // Once the minute is over the six held back are written, with no further skip to bring them.
  testing::internal::CaptureStdout();
  advance(std::chrono::seconds(30));
  std::this_thread::sleep_for(CountedLog::kClockCheck + 500ms);
  out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("INFO zub::services::feishu_outbound: [feishu:7] 6 reaction(s) skipped"), std::string::npos)
      << out;

  // A skip within the next minute is held back, and written when the worker goes.
  testing::internal::CaptureStdout();
  worker->mark_message(7, "om_9", "THUMBSUP");
  worker.reset();
  out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("INFO zub::services::feishu_outbound: [feishu:7] 1 reaction(s) skipped"), std::string::npos)
      << out;
  inner->hold(false);
}

// Texts beyond the queue's bound (a bot's platform that hangs while its pushes keep coming) are
// dropped and named per bot and target with how many: the first at once, the rest once a minute;
// those queued go out in their order once the platform answers.
TEST(OutboundWorker, TextsBeyondTheBoundAreNamedWithTheirBotTargetAndCount) {
  auto inner = std::make_shared<HeldReactions>();
  inner->hold_texts = true;
  inner->hold(true);
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  std::mutex clock_mutex;
  auto worker = std::make_unique<OutboundWorker>(inner, 2s, 3, [&] {
    std::lock_guard lock(clock_mutex);
    return now;
  });
  testing::internal::CaptureStdout();
  // One with the platform, three queued, six dropped; then one to another chat, dropped too.
  for (int i = 1; i <= 10; ++i) worker->send_text(7, "oc_push", "chat_id", "event " + std::to_string(i));
  worker->send_text(7, "ou_owner", "open_id", "reply");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("WARN zub::services::feishu_outbound: [feishu:7] text(s) to oc_push (chat_id) dropped, 1 of them"),
            std::string::npos)
      << out;
  EXPECT_NE(
      out.find("WARN zub::services::feishu_outbound: [feishu:7] text(s) to ou_owner (open_id) dropped, 1 of them"),
      std::string::npos)
      << out;
  testing::internal::CaptureStdout();
  {
    std::lock_guard lock(clock_mutex);
    now += std::chrono::seconds(61);
  }
  std::this_thread::sleep_for(CountedLog::kClockCheck + 500ms);
  out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[feishu:7] text(s) to oc_push (chat_id) dropped, 5 of them"), std::string::npos) << out;
  inner->hold(false);
  ASSERT_TRUE(test::eventually([&] { return inner->calls().size() == 4; }));
  EXPECT_EQ(inner->calls(),
            (std::vector<std::string>{"send_text 7 oc_push chat_id event 1", "send_text 7 oc_push chat_id event 2",
                                      "send_text 7 oc_push chat_id event 3", "send_text 7 oc_push chat_id event 4"}));
}

}  // namespace
}  // namespace zub
