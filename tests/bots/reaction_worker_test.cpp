// The reactions of the message handling on their own thread: made and removed in order while
// the platform answers, and never holding up the handling while it does not.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "fakes/fake_bot_outbound.hpp"
#include "bots/reaction_worker.hpp"
#include "support/eventually.hpp"

namespace zub {
namespace {

using namespace std::chrono_literals;

// Reaction additions wait while the outbound is held, as against a platform that does not answer.
class HeldReactions : public fakes::FakeBotOutbound {
 public:
  std::optional<std::string> add_reaction(std::int64_t bot_id, const std::string& message_id,
                                          const std::string& emoji_type) override {
    {
      std::unique_lock lock(mutex_);
      released_.wait(lock, [&] { return !held_; });
    }
    return fakes::FakeBotOutbound::add_reaction(bot_id, message_id, emoji_type);
  }
  void hold(bool held) {
    std::lock_guard lock(mutex_);
    held_ = held;
    released_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable released_;
  bool held_ = false;
};

TEST(ReactionWorker, AnsweringPlatformGetsEveryReactionAddedThenRemovedInOrder) {
  auto inner = std::make_shared<fakes::FakeBotOutbound>();
  ReactionWorker worker(inner, 2s);
  worker.send_text(7, "ou_a", "open_id", "hi");
  EXPECT_EQ(inner->calls(), (std::vector<std::string>{"send_text 7 ou_a open_id hi"}));  // straight through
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

TEST(ReactionWorker, AHangingPlatformLeavesMessagesUnmarkedWithoutHoldingUpTheirHandling) {
  auto inner = std::make_shared<HeldReactions>();
  inner->hold(true);
  ReactionWorker worker(inner, 200ms);

  auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(worker.add_reaction(7, "om_1", "THUMBSUP"));  // waited its bound, then gave up
  EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);
  // While that call still hangs, the next messages go on at once, unmarked.
  started = std::chrono::steady_clock::now();
  for (int i = 2; i <= 100; ++i) EXPECT_FALSE(worker.add_reaction(7, "om_" + std::to_string(i), "THUMBSUP"));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 150ms);

  // The late answer: the reaction nobody waits for any more is removed again; the skipped
  // messages were never marked. Then reactions work as before.
  inner->hold(false);
  ASSERT_TRUE(test::eventually([&] { return inner->calls().size() == 2; }));
  EXPECT_EQ(inner->calls(), (std::vector<std::string>{"add_reaction 7 om_1 THUMBSUP", "delete_reaction 7 om_1 r1"}));
  EXPECT_EQ(worker.add_reaction(7, "om_101", "THUMBSUP"), "r2");

  // Going away does not wait for a call that hangs.
  inner->hold(true);
  auto gone = std::make_unique<ReactionWorker>(inner, 50ms);
  EXPECT_FALSE(gone->add_reaction(7, "om_102", "THUMBSUP"));
  started = std::chrono::steady_clock::now();
  gone.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 100ms);
  inner->hold(false);
}

}  // namespace
}  // namespace zub
