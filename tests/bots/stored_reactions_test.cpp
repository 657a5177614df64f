// The reactions kept with their messages: a message answered again (by the next process, here a
// second StoredReactions over the same database) is not marked a second time, and its removal uses
// the stored id, or is not made again once it was.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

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

  // One process's bot: its outbound and the calls handed to its answering thread.
  struct Process {
    std::shared_ptr<fakes::FakeBotOutbound> platform = std::make_shared<fakes::FakeBotOutbound>();
    std::vector<std::function<void()>> posted;
    std::unique_ptr<StoredReactions> reactions;
    void run_posted() {
      auto calls = std::move(posted);
      posted.clear();
      for (auto& call : calls) call();
    }
  };
  std::unique_ptr<Process> start(bool with_post = true) {
    auto p = std::make_unique<Process>();
    StoredReactions::Post post;
    if (with_post)
      post = [raw = p.get()](std::function<void()> call) {
        raw->posted.push_back(std::move(call));
        return true;
      };
    p->reactions = std::make_unique<StoredReactions>(db_, p->platform, std::move(post));
    return p;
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

TEST_F(StoredReactionsTest, AMessageAnsweredAgainAfterARestartIsMarkedOnce) {
  auto first = start();
  // om_1 marked and unmarked; om_2 marked, its removal not made when the process ends; om_3 never
  // answered.
  EXPECT_EQ(first->reactions->add_reaction(bot_, "om_1", "THUMBSUP"), "r1");
  EXPECT_EQ(first->reactions->add_reaction(bot_, "om_2", "THUMBSUP"), "r2");
  first->reactions->delete_reaction(bot_, "om_1", "r1");
  // The removal is noted once it is made, on the answering thread.
  EXPECT_EQ(stored(), (std::vector<std::string>{"om_1|r1|0", "om_2|r2|0", "om_3|-|0"}));
  ASSERT_EQ(first->posted.size(), 1u);
  first->run_posted();
  EXPECT_EQ(stored(), (std::vector<std::string>{"om_1|r1|1", "om_2|r2|0", "om_3|-|0"}));
  EXPECT_EQ(first->platform->calls(),
            (std::vector<std::string>{"add_reaction " + std::to_string(bot_) + " om_1 THUMBSUP",
                                      "add_reaction " + std::to_string(bot_) + " om_2 THUMBSUP",
                                      "delete_reaction " + std::to_string(bot_) + " om_1 r1"}));

  // The next process answers all three: only om_3 gets a reaction; om_2's is removed by its stored
  // id, om_1's is not removed twice.
  auto second = start();
  EXPECT_EQ(second->reactions->add_reaction(bot_, "om_1", "THUMBSUP"), std::nullopt);
  EXPECT_EQ(second->reactions->add_reaction(bot_, "om_2", "THUMBSUP"), "r2");
  second->reactions->delete_reaction(bot_, "om_2", "r2");
  EXPECT_EQ(second->reactions->add_reaction(bot_, "om_3", "THUMBSUP"), "r1");
  EXPECT_EQ(second->platform->calls(),
            (std::vector<std::string>{"delete_reaction " + std::to_string(bot_) + " om_2 r2",
                                      "add_reaction " + std::to_string(bot_) + " om_3 THUMBSUP"}));
  second->run_posted();
  EXPECT_EQ(stored(), (std::vector<std::string>{"om_1|r1|1", "om_2|r2|1", "om_3|r1|0"}));
}

// Without a thread to hand the notes to (or when it refuses them), the next addition writes them.
TEST_F(StoredReactionsTest, WithoutAnAnsweringThreadTheNextAdditionWritesTheRemovals) {
  auto p = start(false);
  ASSERT_EQ(p->reactions->add_reaction(bot_, "om_1", "THUMBSUP"), "r1");
  p->reactions->delete_reaction(bot_, "om_1", "r1");
  EXPECT_EQ(stored().front(), "om_1|r1|0");
  // An addition answered from the row writes them too.
  ASSERT_EQ(p->reactions->add_reaction(bot_, "om_1", "THUMBSUP"), std::nullopt);
  EXPECT_EQ(stored().front(), "om_1|r1|1");

  // A platform that gives no id: nothing is stored, and the next answer tries again.
  p->platform->give_reaction_ids = false;
  EXPECT_EQ(p->reactions->add_reaction(bot_, "om_2", "THUMBSUP"), std::nullopt);
  p->platform->give_reaction_ids = true;
  EXPECT_EQ(p->reactions->add_reaction(bot_, "om_2", "THUMBSUP"), "r2");
  EXPECT_EQ(stored()[1], "om_2|r2|0");
}

}  // namespace zub::stored_reactions_test
