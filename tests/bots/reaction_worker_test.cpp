// The reactions of the message handling, made one after another from their ends: made and removed
// in order while the platform answers, and never holding up the handling while it does not.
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
#include "bots/reaction_worker.hpp"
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
      done(fakes::FakeBotOutbound::add_reaction(bot_id, message_id, emoji_type));
    });
  }
  void delete_reaction_async(std::int64_t bot_id, const std::string& message_id, const std::string& reaction_id,
                             std::function<void()> done) override {
    auto answer = [this, bot_id, message_id, reaction_id, done] {
      fakes::FakeBotOutbound::delete_reaction(bot_id, message_id, reaction_id);
      done();
    };
    if (hold_removals)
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

TEST(ReactionWorker, AnsweringPlatformGetsEveryReactionAddedThenRemovedInOrder) {
  auto inner = std::make_shared<fakes::FakeBotOutbound>();
  ReactionWorker worker(inner, 2s);
  worker.send_text(7, "ou_a", "open_id", "hi");
  EXPECT_EQ(inner->calls(), (std::vector<std::string>{"send_text 7 ou_a open_id hi"}));  // at once: nothing waits
  for (const char* m : {"om_1", "om_2"}) {
    auto id = worker.add_reaction(7, m, "THUMBSUP");
    ASSERT_TRUE(id) << m;
    worker.delete_reaction(7, m, *id);
  }
  ASSERT_TRUE(test::eventually([&] { return inner->calls().size() == 5; }));
  EXPECT_EQ(inner->calls(), (std::vector<std::string>{"send_text 7 ou_a open_id hi", "add_reaction 7 om_1 THUMBSUP",
                                                      "delete_reaction 7 om_1 r1", "add_reaction 7 om_2 THUMBSUP",
                                                      "delete_reaction 7 om_2 r2"}));
}

// Marks and command replies never wait for the platform: they are queued behind the call under
// way and made in order, each removal after its reaction; a mark asked for once a call has hung
// past the wait is skipped.
TEST(ReactionWorker, MarksAndRepliesAreQueuedNeverWaitedFor) {
  auto inner = std::make_shared<HeldReactions>();
  inner->hold(true);
  ReactionWorker worker(inner, 1s);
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
TEST(ReactionWorker, AMarksCompletionsComeOnceItsCallsHaveEnded) {
  auto inner = std::make_shared<HeldReactions>();
  inner->hold(true);
  ReactionWorker worker(inner, 2s);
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

TEST(ReactionWorker, AHangingPlatformLeavesMessagesUnmarkedWithoutHoldingUpTheirHandling) {
  auto inner = std::make_shared<HeldReactions>();
  inner->hold(true);
  auto waits = std::make_shared<AnswerWait>();
  ReactionWorker worker(inner, 1s, ReactionWorker::kDefaultMaxQueued, {}, waits);

  // While the caller waits for the reaction, what is handed to it (a batch falling due) runs
  // on its thread at once.
  const auto caller = std::this_thread::get_id();
  std::atomic<bool> ran_on_caller{false};
  std::thread due([&] {
    std::this_thread::sleep_for(200ms);
    waits->post([&] { ran_on_caller = std::this_thread::get_id() == caller; });
  });
  auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(worker.add_reaction(7, "om_1", "THUMBSUP"));  // waited its bound, then gave up
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1s);
  due.join();
  EXPECT_TRUE(ran_on_caller);
  // While that call still hangs, the next 99 messages go on unmarked, none waiting its 1 s (that
  // would take 99 s).
  started = std::chrono::steady_clock::now();
  for (int i = 2; i <= 100; ++i) EXPECT_FALSE(worker.add_reaction(7, "om_" + std::to_string(i), "THUMBSUP"));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);

  // The late answer: the reaction nobody waits for any more is removed again; the skipped
  // messages were never marked. Then reactions work as before.
  inner->hold(false);
  ASSERT_TRUE(test::eventually([&] { return inner->calls().size() == 2; }));
  EXPECT_EQ(inner->calls(), (std::vector<std::string>{"add_reaction 7 om_1 THUMBSUP", "delete_reaction 7 om_1 r1"}));
  EXPECT_EQ(worker.add_reaction(7, "om_101", "THUMBSUP"), "r2");

  // Going away does not wait for a call that hangs (it hangs until released below).
  inner->hold(true);
  auto gone = std::make_unique<ReactionWorker>(inner, 50ms);
  EXPECT_FALSE(gone->add_reaction(7, "om_102", "THUMBSUP"));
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
TEST(ReactionWorker, ARemovalsCompletionComesOnceItsCallHasEnded) {
  auto inner = std::make_shared<HeldReactions>();
  inner->hold_removals = true;
  inner->hold(true);
  ReactionWorker worker(inner, 2s);
  std::atomic<int> done{0};
  worker.delete_reaction_async(7, "om_1", "r1", [&] { ++done; });
  worker.delete_reaction(7, "om_2", "r2");
  ASSERT_TRUE(test::eventually([&] { return inner->entered.load() == 1; }));
  EXPECT_EQ(done.load(), 0);
  inner->hold(false);
  EXPECT_TRUE(test::eventually([&] { return done.load() == 1 && inner->calls().size() == 2; }));
  EXPECT_EQ(done.load(), 1);
}

TEST(ReactionWorker, AReactionNeverSentIsLoggedAsSkippedNotAsUnanswered) {
  auto inner = std::make_shared<HeldReactions>();
  inner->hold_removals = true;
  inner->hold(true);
  ReactionWorker worker(inner, 200ms);
  testing::internal::CaptureStdout();
  worker.delete_reaction(7, "om_0", "r0");  // made, and hangs
  ASSERT_TRUE(test::eventually([&] { return inner->entered == 1; }));
  EXPECT_FALSE(worker.add_reaction(7, "om_1", "THUMBSUP"));  // waits behind it, never sent
  inner->hold(false);
  ASSERT_TRUE(test::eventually([&] { return inner->calls().size() == 1; }));
  std::this_thread::sleep_for(50ms);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(inner->calls(), std::vector<std::string>{"delete_reaction 7 om_0 r0"});  // om_1 was never made
  EXPECT_EQ(out.find("not answered"), std::string::npos) << out;
  EXPECT_NE(out.find("INFO zub::services::feishu_outbound: [feishu:7] 1 reaction(s) skipped"), std::string::npos)
      << out;
}

TEST(ReactionWorker, SkipsAreLoggedOnceAMinuteWithTheirCountAndTheRestWhenTheWorkerGoes) {
  auto inner = std::make_shared<HeldReactions>();
  inner->hold(true);
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  std::mutex clock_mutex;
  auto worker = std::make_unique<ReactionWorker>(inner, 500ms, ReactionWorker::kDefaultMaxQueued, [&] {
    std::lock_guard lock(clock_mutex);
    return now;
  });
  auto advance = [&](std::chrono::seconds by) {
    std::lock_guard lock(clock_mutex);
    now += by;
  };
  testing::internal::CaptureStdout();
  EXPECT_FALSE(worker->add_reaction(7, "om_1", "THUMBSUP"));  // sent and unanswered: WARN
  for (int i = 2; i <= 4; ++i) EXPECT_FALSE(worker->add_reaction(7, "om_" + std::to_string(i), "THUMBSUP"));
  advance(std::chrono::seconds(30));
  for (int i = 5; i <= 9; ++i) EXPECT_FALSE(worker->add_reaction(7, "om_" + std::to_string(i), "THUMBSUP"));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("WARN zub::services::feishu_outbound: [feishu:7] reaction on om_1 not answered within 500 ms"),
            std::string::npos)
      << out;
  // The first skip at once, the seven after it within the minute held back.
  const auto first_line = out.find("[feishu:7] 1 reaction(s) skipped");
  EXPECT_NE(first_line, std::string::npos) << out;
  EXPECT_EQ(out.find("reaction(s) skipped", first_line + 40), std::string::npos) << out;

  // Once the minute is over the seven held back are written, with no further skip to bring them.
  testing::internal::CaptureStdout();
  advance(std::chrono::seconds(30));
  std::this_thread::sleep_for(CountedLog::kClockCheck + 500ms);
  out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("INFO zub::services::feishu_outbound: [feishu:7] 7 reaction(s) skipped"), std::string::npos)
      << out;

  // A skip within the next minute is held back, and written when the worker goes.
  testing::internal::CaptureStdout();
  EXPECT_FALSE(worker->add_reaction(7, "om_10", "THUMBSUP"));
  worker.reset();
  out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("INFO zub::services::feishu_outbound: [feishu:7] 1 reaction(s) skipped"), std::string::npos)
      << out;
  inner->hold(false);
}

}  // namespace
}  // namespace zub
