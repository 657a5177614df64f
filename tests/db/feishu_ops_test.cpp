// The chat-bot tables: push targets, homes, response settings, messages, history chats and the
// whitelist.
#include <gtest/gtest.h>

#include <limits>
#include <thread>

#include "common/secret_box.hpp"
#include "db/agent_bot.hpp"
#include "db/execution.hpp"
#include "db/feishu_message.hpp"
#include "db/feishu_push_target.hpp"
#include "db/feishu_waiting_message.hpp"
#include "db/ops_fixture.hpp"
#include "db/project_directory.hpp"

namespace zub::feishu_ops_test {

using namespace zub::db_test;

// Every test starts with two bots, so that a setting made for one can be checked against the
// other. A failed assertion in SetUp keeps the test body from running, so the bodies can rely on
// both ids.
class FeishuOpsTest : public OpsTest {
 protected:
  void SetUp() override {
    OpsTest::SetUp();
    auto id = db::create_agent_bot(db(), keyring_, "feishu", "Bot", "cli", "s", std::nullopt, std::nullopt);
    ASSERT_TRUE(id);
    bot_ = *id;
    auto other = db::create_agent_bot(db(), keyring_, "feishu", "Bot2", "cli2", "s", std::nullopt, std::nullopt);
    ASSERT_TRUE(other);
    bot2_ = *other;
  }
  // Stores a live group message that mentions the bot, with the text "hi". The assertion leaves
  // only this helper when it fails, so the calling test goes on without the message.
  void message(const std::string& id, const std::string& chat = "oc_1", const std::string& sender = "ou_a") {
    ASSERT_TRUE(
        db::save_feishu_message(db(), bot_, id, chat, "group", sender, std::nullopt, std::string("hi"), "text", true));
  }
  // Built from the base fixture's directory, which exists by then because base classes are
  // constructed before members. Creating a bot needs the keyring, so SetUp can use it at once.
  SecretKeyring keyring_{dir_.file("secret.key")};
  std::int64_t bot_ = 0;
  std::int64_t bot2_ = 0;
};

// A run's record and the processed marks of the chat messages it answers are one write: both are
// stored, or (the insert or a mark failing) neither, and the messages wait for the next start.
TEST_F(FeishuOpsTest, ARunsRecordAndItsMessagesMarksAreStoredTogetherOrNotAtAll) {
  // Three messages are stored but the run answers the first two; om_other is there to show that an
  // unrelated row is not touched.
  message("om_1");
  message("om_2");
  message("om_other");
  const std::int64_t t = todo();
  const std::int64_t other = todo("other");
  // Each message with the todo it was sent for; the run is of the last one's.
  const std::vector<AnsweredMessage> answered{{"om_1", other}, {"om_2", t}, {"om_missing", t}};
  auto create = [&](std::int64_t todo_id) {
    return db::create_execution_record(db(), todo_id, "claude -p x", "claudecode", "default_response", "task",
                                       std::nullopt, std::nullopt, answered);
  };
  auto marks = [&] {
    return raw().rows(
        "SELECT message_id || '|' || processed || '|' || IFNULL(processed_todo_id, '-') || '|' || "
        "IFNULL(execution_record_id, '-') FROM feishu_messages ORDER BY id");
  };
  const std::vector<std::string> none{"om_1|0|-|-", "om_2|0|-|-", "om_other|0|-|-"};

  // The insert fails (a todo without a row): no record, no mark.
  ASSERT_FALSE(create(t + 50));
  EXPECT_EQ(raw().one("SELECT COUNT(*) FROM execution_records"), "0");
  EXPECT_EQ(marks(), none);

  // A mark fails after the insert: the record is rolled back with it.
  raw().exec("CREATE TRIGGER refuse_marks BEFORE UPDATE ON feishu_messages BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // The trigger refuses updates of feishu_messages, not inserts into execution_records, so the
  // record's insert passes and the failure comes at the first mark. Without a shared transaction
  // the count below would be 1.
  ASSERT_FALSE(create(t));
  EXPECT_EQ(raw().one("SELECT COUNT(*) FROM execution_records"), "0");
  EXPECT_EQ(marks(), none);
  raw().exec("DROP TRIGGER refuse_marks");

  // Both stored; a message id not stored is no error, and other messages are left as they are.
  auto id = create(t);
  ASSERT_TRUE(id) << id.error().to_string();
  EXPECT_EQ(raw().one("SELECT COUNT(*), MAX(id), MAX(status) FROM execution_records"),
            "1|" + std::to_string(*id) + "|running");
  const std::string record = "|" + std::to_string(*id);
  EXPECT_EQ(marks(), (std::vector<std::string>{"om_1|1|" + std::to_string(other) + record,
                                               "om_2|1|" + std::to_string(t) + record, "om_other|0|-|-"}));
}

// The chat runs left running whose agent never started (no pid), with their messages in the order
// stored; a run whose agent started, a finished one and a run of no chat are not among them. Each
// is made waiting again in one write: its live messages unprocessed, its polled ones kept (those
// not given stay with the record); then it is found no more, and what is left is failed as ever.
TEST_F(FeishuOpsTest, TheMessagesOfARunWhoseAgentNeverStartedWaitAgain) {
  const std::int64_t t = todo();
  // Starts a run answering the given messages and returns its record id, or 0 on failure. It uses
  // EXPECT because a fatal assertion cannot return from a function that has a return value.
  auto run = [&](const std::vector<std::string>& ids, const char* trigger = "default_response") {
    std::vector<AnsweredMessage> answered;
    for (const auto& id : ids) answered.push_back({id, t});
    auto id = db::create_execution_record(db(), t, "claude -p x", "claudecode", trigger, "task", std::nullopt,
                                          std::nullopt, answered);
    EXPECT_TRUE(id);
    return id.value_or(0);
  };
  for (const char* id : {"om_a1", "om_a2", "om_b1", "om_c1", "om_d1"}) message(id);
  message("om_x1", "oc_2");
  // Polled messages are stored as history and count as processed from the start, unlike the live
  // ones above. That difference decides below which of them become unprocessed again and which
  // have to be kept separately.
  for (const char* id : {"om_h1", "om_h2"}) {
    db::HistoryMessageInput polled{bot_,         id,
                                   "oc_1",       "group",
                                   "ou_b",       std::nullopt,
                                   std::nullopt, std::string(R"({"text":"/run it"})"),
                                   "text",       "2024-05-01T08:00:00Z"};
    ASSERT_TRUE(db::save_feishu_history_message(db(), polled));
  }

  // The ids are given out of order and with live and polled ones mixed, so the sorted lists found
  // later must come from the order of storing and not from this one.
  const std::int64_t never = run({"om_a2", "om_h2", "om_a1", "om_h1"});
  const std::int64_t started = run({"om_b1"});
  // A stored pid is what marks the agent as started, which takes this run out of the search
  // although its status is still running.
  ASSERT_TRUE(db::update_execution_record_pid(db(), started, 4242));
  const std::int64_t finished = run({"om_c1"});
  // Six runs are made in this test and this is the one that leaves the running state, which is why
  // five are still counted as running after the reopening.
  ASSERT_TRUE(db::force_fail_execution_record(db(), finished));
  const std::int64_t never_other_chat = run({"om_x1"});
  // Same kind of message, but the "manual" trigger makes this a run of no chat, so having an
  // answered message is not enough to be found.
  const std::int64_t not_chat = run({"om_d1"}, "manual");
  (void)run({});  // a run of no message

  auto found = db::find_unstarted_feishu_runs(db());
  ASSERT_TRUE(found) << found.error().to_string();
  ASSERT_EQ(found->size(), 2u);
  const auto& first = (*found)[0];
  EXPECT_EQ(first.record_id, never);
  EXPECT_EQ(first.bot_id, bot_);
  EXPECT_EQ(first.chat_id, "oc_1");
  EXPECT_EQ(first.message_ids, (std::vector<std::string>{"om_a1", "om_a2"}));
  ASSERT_EQ(first.polled.size(), 2u);
  EXPECT_EQ(first.polled[0].message_id, "om_h1");
  EXPECT_EQ(first.polled[0].sender_open_id, "ou_b");
  EXPECT_EQ(first.polled[0].content, R"({"text":"/run it"})");
  EXPECT_EQ(first.polled[0].todo_id, t);
  EXPECT_EQ((*found)[1].record_id, never_other_chat);
  EXPECT_EQ((*found)[1].chat_id, "oc_2");
  EXPECT_EQ((*found)[1].message_ids, (std::vector<std::string>{"om_x1"}));

  // A polled message cannot wait simply by being unprocessed, so the caller hands over what is
  // needed to run it later. The prepared text "it" is stored here in place of the raw content
  // "/run it".
  db::WaitingMessage keep;
  keep.message_id = "om_h1";
  keep.bot_id = bot_;
  keep.chat_id = "oc_1";
  keep.chat_type = "group";
  keep.sender_open_id = "ou_b";
  keep.text = "it";
  keep.prompt = "p";
  keep.trigger_type = "slash_command";
  keep.todo_id = t;
  // om_h1 is handed over and om_h2 is deliberately not, to show what becomes of a polled message
  // the caller leaves out. The second run has live messages only, so its list is empty.
  ASSERT_TRUE(db::reopen_unstarted_feishu_run(db(), never, {keep}));
  ASSERT_TRUE(db::reopen_unstarted_feishu_run(db(), never_other_chat, {}));
  const auto record = [](std::int64_t id) { return std::to_string(id); };
  EXPECT_EQ(raw().rows("SELECT message_id || '|' || processed || '|' || IFNULL(processed_todo_id, '-') || '|' || "
                       "IFNULL(execution_record_id, '-') FROM feishu_messages ORDER BY id"),
            (std::vector<std::string>{"om_a1|0|-|-", "om_a2|0|-|-", "om_b1|1|" + record(t) + "|" + record(started),
                                      "om_c1|1|" + record(t) + "|" + record(finished),
                                      "om_d1|1|" + record(t) + "|" + record(not_chat), "om_x1|0|-|-", "om_h1|1|-|-",
                                      "om_h2|1|" + record(t) + "|" + record(never)}));
  auto kept = db::get_kept_messages(db());
  ASSERT_TRUE(kept);
  ASSERT_EQ(kept->size(), 1u);
  EXPECT_EQ((*kept)[0].message.message_id, "om_h1");
  EXPECT_FALSE((*kept)[0].handled);
  EXPECT_FALSE((*kept)[0].live);
  // The records themselves are left to the failing of what was left running.
  EXPECT_EQ(raw().one("SELECT COUNT(*) FROM execution_records WHERE status = 'running'"), "5");

  // Found again only for the polled message left with it, until the record is failed.
  found = db::find_unstarted_feishu_runs(db());
  ASSERT_TRUE(found);
  // Only the first run is left, held by om_h2. The other chat's run has no message linked to it
  // any more, so it drops out although its record is still running.
  ASSERT_EQ(found->size(), 1u);
  EXPECT_TRUE((*found)[0].message_ids.empty());
  // Failing the leftover records ends the search for them, so a start that wants to reopen runs
  // has to find them before this call.
  ASSERT_TRUE(db::cleanup_orphan_execution_records(db()));
  found = db::find_unstarted_feishu_runs(db());
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->empty());
}

// The reaction stored with its message: made, then its removal noted; a message without one, or
// a missing message, reads as none.
TEST_F(FeishuOpsTest, AMessagesReactionIsStoredAndItsRemovalNoted) {
  message("om_1");
  message("om_2");
  // Shows a reaction as its id, with "|removed" added once the removal is noted, and "-" when
  // there is none. A message that is not stored reads the same as one without a reaction.
  auto read = [&](const std::string& id) {
    auto r = db::get_feishu_message_reaction(db(), id);
    EXPECT_TRUE(r);
    return r ? r->reaction_id.value_or("-") + (r->removed ? "|removed" : "") : std::string("<error>");
  };
  EXPECT_EQ(read("om_1"), "-");
  EXPECT_EQ(read("om_missing"), "-");
  // The first list holds reactions made, the second holds removals. An unknown message id in
  // either does not fail the call or hold back the other entries.
  ASSERT_TRUE(db::store_feishu_message_reactions(db(), {{"om_1", "rc_1"}, {"om_missing", "rc_9"}}, {}));
  EXPECT_EQ(read("om_1"), "rc_1");
  EXPECT_EQ(read("om_2"), "-");
  // A removal of a message never marked is no removal.
  ASSERT_TRUE(db::store_feishu_message_reactions(db(), {}, {"om_1", "om_2", "om_missing"}));
  // The removal sets a flag and keeps the reaction id.
  EXPECT_EQ(read("om_1"), "rc_1|removed");
  EXPECT_EQ(read("om_2"), "-");
  // A reaction made and removed within one call ends as removed, so the made list has to be
  // applied first. In the other order the removal would meet a message without a reaction and be
  // lost, as it was for om_2 just above.
  ASSERT_TRUE(db::store_feishu_message_reactions(db(), {{"om_2", "rc_2"}}, {"om_2"}));
  EXPECT_EQ(read("om_2"), "rc_2|removed");
}

TEST_F(FeishuOpsTest, PushTargetIsCreatedOnFirstWriteAndKeptToOneRow) {
  // Reading a bot without a row gives an empty optional and must not create the row; the count
  // below is still 0.
  auto fresh = db::get_feishu_push_target(db(), bot_);
  ASSERT_TRUE(fresh);
  EXPECT_FALSE(fresh->has_value());
  EXPECT_EQ(raw().one("SELECT COUNT(*) FROM feishu_push_targets"), "0");

  ASSERT_TRUE(db::set_group_chat_id(db(), bot_, "oc_1"));
  ASSERT_TRUE(db::set_group_chat_id(db(), bot_, "oc_2"));
  // The second write replaced the chat id in the same row. The columns not set here show the
  // defaults a first write gives: an empty user id, open_id, result_only and both responses on.
  EXPECT_EQ(raw().rows("SELECT p2p_receive_id, group_chat_id, receive_id_type, push_level, p2p_response_enabled, "
                       "group_response_enabled, created_at IS NOT NULL FROM feishu_push_targets"),
            (std::vector<std::string>{"|oc_2|open_id|result_only|1|1|1"}));

  // Concurrent first writes of another bot still make one row.
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&, i] { EXPECT_TRUE(db::set_push_level(db(), bot2_, i % 2 ? "all" : "disabled")); });
  for (auto& t : threads) t.join();
  // Threads 0 and 2 write "disabled", 1 and 3 write "all", and which one comes last is open, so
  // the row count is checked and not the level.
  EXPECT_EQ(raw().one("SELECT COUNT(*) FROM feishu_push_targets WHERE bot_id = " + std::to_string(bot2_)), "1");
}

TEST_F(FeishuOpsTest, AllPushTargetsChooseTheReceiverAndSkipDisabledOrEmpty) {
  ASSERT_TRUE(db::set_p2p_receive_id(db(), bot_, "ou_user"));
  ASSERT_TRUE(db::set_receive_id_type(db(), bot_, "chat_id"));  // no group chat id: left out
  ASSERT_TRUE(db::set_group_chat_id(db(), bot2_, "oc_g"));
  ASSERT_TRUE(db::set_receive_id_type(db(), bot2_, "chat_id"));
  auto all = db::get_all_push_targets(db());
  ASSERT_TRUE(all);
  // The receive_id_type picks the id to send to. bot_ has a user id, but its type asks for the
  // group chat id, which is empty, so it is left out and not sent to the user instead.
  EXPECT_EQ(*all, (std::vector<db::PushTargetEntry>{{bot2_, "oc_g", "chat_id", "result_only"}}));

  ASSERT_TRUE(db::set_receive_id_type(db(), bot_, "open_id"));
  ASSERT_TRUE(db::set_push_level(db(), bot2_, "disabled"));
  all = db::get_all_push_targets(db());
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, (std::vector<db::PushTargetEntry>{{bot_, "ou_user", "open_id", "result_only"}}));
  // This list does not look at the push level: bot2_ is disabled and missing from the targets
  // above, yet its group chat is still given. bot_ has no group chat and is absent.
  auto groups = db::get_push_target_group_chats(db());
  ASSERT_TRUE(groups);
  EXPECT_EQ(*groups, (std::vector<std::pair<std::int64_t, std::string>>{{bot2_, "oc_g"}}));
}

TEST_F(FeishuOpsTest, ResponseSettingsAndQuietPeriods) {
  // Clearing the table shows what the getters answer without a row: responses off and a quiet
  // period of 20 seconds.
  raw().exec("DELETE FROM feishu_response_config");
  EXPECT_EQ(*db::get_feishu_response_enabled(db(), bot_, "p2p"), false);
  EXPECT_EQ(*db::get_debounce_secs(db(), bot_, "p2p"), 20);
  ASSERT_TRUE(db::set_feishu_response_enabled(db(), bot_, "p2p", true));
  EXPECT_EQ(*db::get_feishu_response_enabled(db(), bot_, "p2p"), true);
  EXPECT_EQ(*db::get_debounce_secs(db(), bot_, "p2p"), 20);
  // Writing just the quiet period creates the "group" row, and that row has responses on. So the
  // answer for a chat type goes from false without a row to true, though nobody set it.
  ASSERT_TRUE(db::set_debounce_secs(db(), bot_, "group", 5));
  EXPECT_EQ(*db::get_feishu_response_enabled(db(), bot_, "group"), true);
  EXPECT_EQ(*db::get_debounce_secs(db(), bot_, "group"), 5);
  // Negative values are stored and returned unchanged, so code that waits on this number has to
  // deal with them itself.
  ASSERT_TRUE(db::set_debounce_secs(db(), bot_, "group", -3));
  EXPECT_EQ(*db::get_debounce_secs(db(), bot_, "group"), -3);
  // A row whose value is NULL reads as 20, the same as no row.
  raw().exec("UPDATE feishu_response_config SET debounce_secs = NULL");
  EXPECT_EQ(*db::get_debounce_secs(db(), bot_, "group"), 20);
}

TEST_F(FeishuOpsTest, HomeIsOneRowPerBotAndUser) {
  ASSERT_TRUE(db::set_feishu_home(db(), bot_, "ou_a", std::string("oc_1"), "oc_1", "chat_id"));
  EXPECT_EQ(raw().one("SELECT chat_id, receive_id, receive_id_type, updated_at FROM feishu_homes"),
            "oc_1|oc_1|chat_id|NULL");
  // A missing chat id keeps the stored oc_1, while the receiver and its type are replaced.
  // updated_at is NULL until this second write, which tells a changed home from a new one.
  ASSERT_TRUE(db::set_feishu_home(db(), bot_, "ou_a", std::nullopt, "ou_a", "open_id"));
  EXPECT_EQ(
      raw().one("SELECT COUNT(*), chat_id, receive_id, receive_id_type, updated_at IS NOT NULL FROM feishu_homes"),
      "1|oc_1|ou_a|open_id|1");
}

TEST_F(FeishuOpsTest, MessagesAreStoredOnceAndMarked) {
  message("om_1");
  // A second save of the same message id is an error the caller can recognise as a duplicate, not
  // a silent overwrite. The first row stays: is_mention is still 1 below although this call passes
  // false.
  auto again = db::save_feishu_message(db(), bot_, "om_1", "oc_1", "group", "ou_a", std::nullopt, std::string("x"),
                                       "text", false);
  ASSERT_FALSE(again);
  EXPECT_TRUE(db::is_unique_constraint_error(again.error())) << again.error().to_string();
  EXPECT_EQ(raw().one("SELECT processed, is_history, is_mention, fetch_time, processed_todo_id, created_at LIKE "
                      "'____-__-__T__:__:__.___Z' "
                      "FROM feishu_messages"),
            "0|0|1|NULL|NULL|1");
  EXPECT_TRUE(*db::feishu_message_exists(db(), "om_1"));
  EXPECT_FALSE(*db::feishu_message_exists(db(), "om_2"));

  ASSERT_TRUE(db::mark_feishu_message_processed(db(), "om_1", 7, 42));
  ASSERT_TRUE(db::mark_feishu_message_processed(db(), "missing", 7, 42));
  EXPECT_EQ(raw().one("SELECT processed, processed_todo_id, execution_record_id FROM feishu_messages"), "1|7|42");
  // Here nullopt clears the record id to NULL and does not keep 42, unlike the optional arguments
  // of the history chat update, where nullopt leaves the value alone.
  ASSERT_TRUE(db::mark_feishu_message_processed(db(), "om_1", 8, std::nullopt));
  EXPECT_EQ(raw().one("SELECT processed, processed_todo_id, execution_record_id FROM feishu_messages"), "1|8|NULL");

  // A polled message keeps the creation time it was given, so the last history time can be read
  // from it, and the moment of fetching goes to fetch_time. It is stored as processed at once.
  db::HistoryMessageInput h{bot_,         "om_h",
                            "oc_1",       "group",
                            "ou_b",       std::string("B"),
                            std::nullopt, std::string("old"),
                            "text",       "2024-05-01T08:00:00Z"};
  ASSERT_TRUE(db::save_feishu_history_message(db(), h));
  EXPECT_EQ(
      raw().one("SELECT processed, is_history, is_mention, fetch_time IS NOT NULL, created_at FROM feishu_messages "
                "WHERE message_id = 'om_h'"),
      "1|1|0|1|2024-05-01T08:00:00Z");
  EXPECT_EQ(*db::get_last_history_message_time(db(), bot_, "oc_1"), "2024-05-01T08:00:00Z");
  EXPECT_EQ(*db::get_last_history_message_time(db(), bot_, "oc_2"), std::nullopt);
}

TEST_F(FeishuOpsTest, HistoryPagesFilterAndSaturate) {
  // Every fifth message goes to oc_2 (0, 5, 10, 15 and 20), which makes 5 there and 20 in oc_1.
  for (int i = 0; i < 25; ++i) message("om_" + std::to_string(i), i % 5 ? "oc_1" : "oc_2");
  auto page2 = db::get_feishu_history_messages(db(), 2, 20, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(page2);
  // Page 2 of size 20 holds the last 5 of 25. The second value counts every match of the filter,
  // not the rows of the page.
  EXPECT_EQ(page2->first.size(), 5u);
  EXPECT_EQ(page2->second, 25);
  auto chat = db::get_feishu_history_messages(db(), 1, 20, std::string("oc_2"), std::string("ou_a"), false);
  ASSERT_TRUE(chat);
  EXPECT_EQ(chat->second, 5);
  // The row offset for this page number times 50 does not fit in 64 bits. It has to end as a page
  // past the end, with the total intact, and not wrap round to some earlier rows.
  auto far = db::get_feishu_history_messages(db(), std::numeric_limits<std::uint64_t>::max(), 50, std::nullopt,
                                             std::nullopt, std::nullopt);
  ASSERT_TRUE(far);
  EXPECT_TRUE(far->first.empty());
  EXPECT_EQ(far->second, 25);
  auto history = db::get_feishu_history_messages(db(), 1, 20, std::nullopt, std::nullopt, true);
  ASSERT_TRUE(history);
  EXPECT_EQ(history->second, 0);
}

TEST_F(FeishuOpsTest, StatsAndSenders) {
  message("om_1", "oc_1", "ou_a");
  message("om_2", "oc_2", "ou_b");
  ASSERT_TRUE(db::mark_feishu_message_processed(db(), "om_1", 1, std::nullopt));
  // The processed column may hold the text 'true' as well as a number, so one row is given that
  // form before counting.
  raw().exec("UPDATE feishu_messages SET processed = 'true', sender_nickname = 'B' WHERE message_id = 'om_2'");
  raw().exec(
      "INSERT INTO feishu_messages (bot_id, message_id, chat_id, chat_type, sender_open_id, created_at) "
      "VALUES (" +
      std::to_string(bot_) + ", 'om_old', 'oc_1', 'group', 'ou_b', '2000-01-01T00:00:00.000Z')");
  auto stats = db::get_feishu_message_stats(db(), std::nullopt);  // the last 720 hours
  ASSERT_TRUE(stats);
  EXPECT_EQ(*stats, (FeishuMessageStats{2, 2, 0, 1, 2, 2, 2}));
  // The largest window is clamped (an unclamped one makes SQLite's date NULL and every count 0).
  auto all = db::get_feishu_message_stats(db(), std::numeric_limits<std::uint32_t>::max());
  ASSERT_TRUE(all);
  // The wide window takes in om_old, which raises the first count from 2 to 3 and the third from 0
  // to 1. The others stay, since its chat and sender were already there.
  EXPECT_EQ(*all, (FeishuMessageStats{3, 2, 1, 1, 2, 2, 2}));
  auto senders = db::get_distinct_senders(db());
  ASSERT_TRUE(senders);
  // The query's order is not relied on, so the senders are sorted here before comparing.
  std::sort(senders->begin(), senders->end(),
            [](const auto& a, const auto& b) { return a.sender_open_id < b.sender_open_id; });
  // No time window applies to senders: ou_b counts 2, om_2 and the old message. The nickname "B"
  // is found although one of the two rows has none.
  EXPECT_EQ(*senders, (std::vector<db::DistinctSender>{{"ou_a", std::nullopt, std::nullopt, 1},
                                                       {"ou_b", std::nullopt, std::string("B"), 2}}));
}

TEST_F(FeishuOpsTest, HistoryChats) {
  auto id = db::create_feishu_history_chat(db(), bot_, "oc_1", std::nullopt);
  ASSERT_TRUE(id);
  // A chat can be added once per bot, and a repeat is an error, unlike the whitelist below, which
  // returns the existing entry.
  EXPECT_FALSE(db::create_feishu_history_chat(db(), bot_, "oc_1", std::string("again")));
  ASSERT_TRUE(db::create_feishu_history_chat(db(), bot_, "oc_2", std::string("Two")));
  ASSERT_TRUE(db::update_feishu_history_chat(db(), *id, std::string("One"), false, 30));
  // An update with nothing given succeeds and keeps the name, flag and interval set just before.
  ASSERT_TRUE(db::update_feishu_history_chat(db(), *id, std::nullopt, std::nullopt, std::nullopt));
  auto all = db::get_feishu_history_chats(db(), bot_);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  auto one = std::find_if(all->begin(), all->end(), [&](const auto& c) { return c.id == *id; });
  EXPECT_EQ(one->chat_name, "One");
  EXPECT_FALSE(one->enabled);
  EXPECT_EQ(one->polling_interval_secs, 30);
  auto enabled = db::get_enabled_feishu_history_chats(db(), bot_);
  ASSERT_TRUE(enabled);
  // oc_1 was switched off above and oc_2 was never touched, so a new history chat starts enabled.
  ASSERT_EQ(enabled->size(), 1u);
  EXPECT_EQ(enabled->front().chat_id, "oc_2");

  // Updating an id without a row is reported as record_not_found even though a value is given, and
  // deleting one fails as well. Callers can therefore tell a stale id from a change that was made.
  auto missing = db::update_feishu_history_chat(db(), 999, std::nullopt, true, std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, db::DbErrorKind::record_not_found);
  EXPECT_EQ(missing.error().message, "Record not found");
  EXPECT_FALSE(db::delete_feishu_history_chat(db(), 999));
  ASSERT_TRUE(db::delete_feishu_history_chat(db(), *id));
  EXPECT_EQ(db::get_feishu_history_chats(db(), bot_)->size(), 1u);
}

TEST_F(FeishuOpsTest, WhitelistEmptyMeansEveryone) {
  // With no entry for the bot, the check lets in any sender, even an empty id. The first entry
  // turns this into a real filter, as the refusal of ou_b below shows.
  EXPECT_TRUE(*db::is_sender_in_whitelist(db(), bot_, "ou_anyone"));
  EXPECT_TRUE(*db::is_sender_in_whitelist(db(), bot_, ""));
  auto added = db::add_group_whitelist(db(), bot_, "ou_a", std::string("A"));
  ASSERT_TRUE(added);
  // Adding a sender again returns the existing entry with its id and its old name "A", so this
  // call cannot be used to rename one.
  auto same = db::add_group_whitelist(db(), bot_, "ou_a", std::string("renamed"));
  ASSERT_TRUE(same);
  EXPECT_EQ(same->id, added->id);
  EXPECT_EQ(same->sender_name, "A");
  EXPECT_TRUE(*db::is_sender_in_whitelist(db(), bot_, "ou_a"));
  EXPECT_FALSE(*db::is_sender_in_whitelist(db(), bot_, "ou_b"));
  // Sender ids are compared by exact case.
  EXPECT_FALSE(*db::is_sender_in_whitelist(db(), bot_, "OU_A"));
  EXPECT_TRUE(*db::is_sender_in_whitelist(db(), bot2_, "ou_b"));  // per bot
  ASSERT_TRUE(db::delete_group_whitelist(db(), added->id));
  // Deleting an unknown entry is a success here, in contrast to history chats.
  ASSERT_TRUE(db::delete_group_whitelist(db(), 12345));
  EXPECT_TRUE(db::get_group_whitelist(db(), bot_)->empty());
}

}  // namespace zub::feishu_ops_test
