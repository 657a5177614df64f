// The reactions kept with their messages: a message answered again (by the next process, here a
// second StoredReactions over the same database) is not marked a second time, and its removal uses
// the stored id, or is not made again once it was.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bots/outbound_worker.hpp"
#include "bots/stored_reactions.hpp"
#include "db/agent_bot.hpp"
#include "db/feishu_message.hpp"
#include "fakes/fake_bot_outbound.hpp"
#include "support/db_test_support.hpp"

namespace zub::stored_reactions_test {

using db_test::RawDb;
using db_test::TempDir;

class StoredReactionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = db_test::open_test_database(dir_);
    ASSERT_TRUE(db_);
    auto bot = db::create_agent_bot(*db_, *keyring_, "feishu", "Bot", "cli", "s", std::string("ou_bot"), std::nullopt);
    ASSERT_TRUE(bot);
    bot_ = *bot;
    for (const char* id : {"om_1", "om_2", "om_3"})
      ASSERT_TRUE(db::save_feishu_message(*db_, bot_, id, "oc_1", "p2p", "ou_a", std::nullopt, std::string("hi"),
                                          "text", false));
    raw_ = std::make_unique<RawDb>(dir_.file("data.db"));
  }

  std::vector<std::string> stored() {
    return raw_->rows(
        "SELECT message_id || '|' || IFNULL(reaction_id, '-') || '|' || reaction_removed FROM feishu_messages "
        "ORDER BY id");
  }

  TempDir dir_;
  std::shared_ptr<SecretKeyring> keyring_ = db_test::test_keyring(dir_);
  std::shared_ptr<db::Database> db_;
  std::unique_ptr<RawDb> raw_;
  std::int64_t bot_ = 0;
};

// Without a thread to hand the notes to (or when it refuses them), the next mark writes them; a
// platform that gives no id leaves nothing stored, and the next answer marks the message again.
TEST_F(StoredReactionsTest, WithoutAThreadForTheNotesTheNextMarkWritesThem) {
  auto platform = std::make_shared<fakes::FakeBotOutbound>();
  StoredReactions reactions(db_, std::make_shared<OutboundWorker>(platform),
                            [](std::function<void()>) { return false; });
  reactions.unmark_message(reactions.mark_message(bot_, "om_1", "THUMBSUP"));
  EXPECT_EQ(stored().front(), "om_1|-|0");
  // A mark of a message already done makes no call and writes what was noted.
  reactions.unmark_message(reactions.mark_message(bot_, "om_1", "THUMBSUP"));
  EXPECT_EQ(stored().front(), "om_1|r1|1");

  platform->give_reaction_ids = false;
  reactions.unmark_message(reactions.mark_message(bot_, "om_2", "THUMBSUP"));
  platform->give_reaction_ids = true;
  reactions.mark_message(bot_, "om_2", "THUMBSUP");
  reactions.mark_message(bot_, "om_3", "THUMBSUP");
  EXPECT_EQ(stored()[1], "om_2|r2|0");
  const std::string bot = std::to_string(bot_);
  EXPECT_EQ(platform->calls(), (std::vector<std::string>{
                                   "add_reaction " + bot + " om_1 THUMBSUP", "delete_reaction " + bot + " om_1 r1",
                                   "add_reaction " + bot + " om_2 THUMBSUP", "add_reaction " + bot + " om_2 THUMBSUP",
                                   "add_reaction " + bot + " om_3 THUMBSUP"}));
}

// A platform whose reaction additions are answered only when the test says so (removals at once),
// as a platform slow to answer them.
class LateAdditions : public fakes::FakeBotOutbound {
 public:
  void add_reaction_async(std::int64_t bot_id, const std::string& message_id, const std::string& emoji_type,
                          ReactionAdded done) override {
    std::optional<std::string> id;
    fakes::FakeBotOutbound::add_reaction_async(bot_id, message_id, emoji_type,
                                               [&id](std::optional<std::string> made) { id = std::move(made); });
    std::lock_guard lock(mutex_);
    unanswered_.push_back([done = std::move(done), id] { done(id); });
  }
  // Answers the oldest addition, on the calling thread; false when none waits.
  bool answer() {
    std::function<void()> next;
    {
      std::lock_guard lock(mutex_);
      if (unanswered_.empty()) return false;
      next = std::move(unanswered_.front());
      unanswered_.erase(unanswered_.begin());
    }
    next();
    return true;
  }

 private:
  std::mutex mutex_;
  std::vector<std::function<void()>> unanswered_;
};

// The marks of the answering, through the bot's outbound worker: never waiting for the platform,
// their ids learnt as the additions' calls end and written on the bot's run loop (or by the next
// mark); after a restart a message keeps its one reaction, and its removal uses the stored id.
TEST_F(StoredReactionsTest, MarksNeverWaitAndARestartedAnsweringMarksNoMessageTwice) {
  const std::string bot = std::to_string(bot_);
  struct Bot {
    std::shared_ptr<LateAdditions> platform = std::make_shared<LateAdditions>();
    std::vector<std::function<void()>> posted;
    std::unique_ptr<StoredReactions> reactions;
    void run_posted() {
      auto calls = std::move(posted);
      posted.clear();
      for (auto& call : calls) call();
    }
  };
  auto start_bot = [&](bool with_post) {
    auto b = std::make_unique<Bot>();
    StoredReactions::Post post;
    if (with_post)
      post = [raw = b.get()](std::function<void()> call) {
        raw->posted.push_back(std::move(call));
        return true;
      };
    b->reactions = std::make_unique<StoredReactions>(db_, std::make_shared<OutboundWorker>(b->platform), post);
    return b;
  };

  auto first = start_bot(true);
  // om_1 answered whole while its reaction's call is still with the platform; om_2 marked, the
  // process killed before its removal.
  auto mark_1 = first->reactions->mark_message(bot_, "om_1", "THUMBSUP");
  first->reactions->unmark_message(mark_1);
  auto mark_2 = first->reactions->mark_message(bot_, "om_2", "THUMBSUP");
  EXPECT_EQ(first->platform->calls(), (std::vector<std::string>{"add_reaction " + bot + " om_1 THUMBSUP"}));
  EXPECT_TRUE(first->posted.empty());
  // The platform answers om_1's call (off the bot's run loop): its removal follows by the learnt
  // id, then om_2's addition; nothing is written until the run loop runs what was posted.
  ASSERT_TRUE(first->platform->answer());
  EXPECT_EQ(first->platform->calls(),
            (std::vector<std::string>{"add_reaction " + bot + " om_1 THUMBSUP", "delete_reaction " + bot + " om_1 r1",
                                      "add_reaction " + bot + " om_2 THUMBSUP"}));
  EXPECT_EQ(stored(), (std::vector<std::string>{"om_1|-|0", "om_2|-|0", "om_3|-|0"}));
  ASSERT_TRUE(first->platform->answer());
  first->run_posted();
  EXPECT_EQ(stored(), (std::vector<std::string>{"om_1|r1|1", "om_2|r2|0", "om_3|-|0"}));

  // The next process, here without a thread to hand the notes to, answers all three again: om_1
  // gets no call at all, om_2 only the removal of its stored reaction, om_3 its first reaction.
  auto second = start_bot(false);
  for (const char* id : {"om_1", "om_2", "om_3"})
    second->reactions->unmark_message(second->reactions->mark_message(bot_, id, "THUMBSUP"));
  ASSERT_TRUE(second->platform->answer());
  EXPECT_EQ(second->platform->calls(),
            (std::vector<std::string>{"delete_reaction " + bot + " om_2 r2", "add_reaction " + bot + " om_3 THUMBSUP",
                                      "delete_reaction " + bot + " om_3 r1"}));
  // The notes are written by the next mark: om_2's removal by om_3's, om_3's reaction and removal
  // by the next (of a message already done: it makes no call).
  EXPECT_EQ(stored(), (std::vector<std::string>{"om_1|r1|1", "om_2|r2|1", "om_3|-|0"}));
  second->reactions->unmark_message(second->reactions->mark_message(bot_, "om_1", "THUMBSUP"));
  EXPECT_EQ(stored(), (std::vector<std::string>{"om_1|r1|1", "om_2|r2|1", "om_3|r1|1"}));
  EXPECT_EQ(second->platform->calls().size(), 3u);
}

// A reaction the platform answers after the bot has gone keeps no database open: the last owner is
// never the thread the call ends on.
TEST_F(StoredReactionsTest, ALateAnswerKeepsNoDatabaseOpen) {
  auto platform = std::make_shared<LateAdditions>();
  std::vector<std::function<void()>> posted;
  {
    StoredReactions reactions(db_, std::make_shared<OutboundWorker>(platform), [&](std::function<void()> call) {
      posted.push_back(std::move(call));
      return true;
    });
    reactions.unmark_message(reactions.mark_message(bot_, "om_1", "THUMBSUP"));
  }
  const std::weak_ptr<db::Database> database = db_;
  raw_.reset();
  db_.reset();
  EXPECT_TRUE(database.expired());
  ASSERT_TRUE(platform->answer());
  for (auto& call : posted) call();  // nothing left to write to
  EXPECT_EQ(platform->calls().size(), 2u);
}

}  // namespace zub::stored_reactions_test
