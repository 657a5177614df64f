// The inbound handling pipeline of a bot: a table over chat type, mention, switches, response
// setting, whitelist and command, with a recording outbound side; the chat commands; the
// slash-command parser.
#include <gtest/gtest.h>

#include "db/agent_bot.hpp"
#include "support/db_test_support.hpp"
#include "db/feishu_message.hpp"
#include "db/feishu_push_target.hpp"
#include "db/todo.hpp"
#include "fakes/fake_bot_outbound.hpp"
#include "bots/feishu_message_handler.hpp"
#include "bots/outbound_worker.hpp"

namespace zub::feishu_message_handler_test {

using db_test::RawDb;
using db_test::TempDir;

// Drives the handler directly, with the queueing callback and the outbound side replaced by
// recorders. A message shows its effects in three places: rows read through raw_, messages caught
// in queued_, and calls noted by outbound_. Nothing is debounced or run here, so a queued message
// stays exactly as the handler built it, and the tests look at all three places as soon as the
// handler returns.
class HandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = db_test::open_test_database(dir_);
    ASSERT_TRUE(db_);
    auto bot = db::create_agent_bot(*db_, *keyring_, "feishu", "Bot", "cli", "s", std::string("ou_bot"), std::nullopt);
    ASSERT_TRUE(bot);
    bot_.bot_id = *bot;
    bot_.bot_open_id = "ou_bot";
    raw_ = std::make_unique<RawDb>(dir_.file("data.db"));
    auto run = db::create_todo(*db_, "Run", "run prompt {{content}}");
    auto echo = db::create_todo(*db_, "Echo", "Reply to: {{content}}");
    ASSERT_TRUE(run && echo);
    run_todo_ = *run;
    echo_todo_ = *echo;
    ASSERT_TRUE(db::update_todo_executor(*db_, run_todo_, "codex"));
    // Two rules share the name /run. The slash case expects run_todo_, so the first rule, with id
    // 999 and its flag false, has to be passed over instead of winning as the first match. The
    // third rule lacks the slash and serves the "deploy now" case.
    config_.slash_command_rules = {{"/run", 999, false}, {"/run", run_todo_, true}, {"deploy", run_todo_, true}};
    config_.default_response_todo_id = echo_todo_;
    // The configuration is reached through a callback on config_, so a test can change it after
    // the handler is built and the next message sees the change.
    handler_ = std::make_unique<FeishuMessageHandler>(
        db_, [this](const std::function<void(const Config&)>& f) { f(config_); },
        [this](PendingMessage m) { queued_.push_back(std::move(m)); }, replies_);
  }

  // Gives each message a fresh id, so two calls never look like a redelivery. To test a duplicate,
  // pass the same returned object twice.
  feishu::ChannelMessage msg(const std::string& text, std::optional<std::string> chat_type = std::string("p2p"),
                             bool mention = false, const std::string& sender = "ou_user") {
    feishu::ChannelMessage m;
    m.message_id = "om_" + std::to_string(++next_id_);
    m.sender_open_id = sender;
    m.sender_type = "user";
    m.content = text;
    m.chat_id = "oc_chat";
    m.chat_type = std::move(chat_type);
    if (mention) m.mentions = {"ou_someone"};
    return m;
  }
  std::string stored_count() { return raw_->one("SELECT COUNT(*) FROM feishu_messages"); }

  // Declared first because keyring_ is initialized from it, and so destroyed last, after the
  // members that work on files inside it.
  TempDir dir_;
  std::shared_ptr<SecretKeyring> keyring_ = db_test::test_keyring(dir_);
  std::shared_ptr<db::Database> db_;
  std::unique_ptr<RawDb> raw_;
  InboundBot bot_;
  std::int64_t run_todo_ = 0;
  std::int64_t echo_todo_ = 0;
  Config config_;
  std::vector<PendingMessage> queued_;
  std::shared_ptr<fakes::FakeBotOutbound> outbound_ = std::make_shared<fakes::FakeBotOutbound>();
  // Built from outbound_, so it must stay below it. Replies and reactions go through this worker
  // and end up in the recorder.
  std::shared_ptr<OutboundWorker> replies_ = std::make_shared<OutboundWorker>(outbound_);
  std::unique_ptr<FeishuMessageHandler> handler_;
  int next_id_ = 0;
};

// Each row sets up one combination of gates, handles one message and checks how far it got.
// "silent" means no outbound call at all; "nothing" means the reaction was put on and taken off
// again; a reply adds one send between those two; "default" and "slash" leave one queued message
// instead.
TEST_F(HandlerTest, GatesTable) {
  // An empty whitelist admits everybody; "other" lists only ou_owner, so ou_user is refused;
  // "broken" makes the table unreadable, which must refuse as well, not admit.
  enum class Wl { empty, listed, other, broken };
  // "missing" leaves no row for the chat type, which is a different state from a row that says
  // off, though both keep a plain message from running.
  enum class Sw { on, off, missing };
  struct Case {
    const char* name;
    std::optional<std::string> chat_type;
    bool mention;
    std::string text;
    BotConfig flags;
    Sw sw;
    Wl wl;
    std::string expect;  // "silent", "nothing", "default", "slash", or "reply <text>"
  };
  // Relies on the defaults of BotConfig: private and group chats enabled, and a mention required
  // in groups. The variants below each turn off one of them.
  BotConfig all_on;
  BotConfig dm_off = all_on;
  dm_off.dm_enabled = false;
  BotConfig group_off = all_on;
  group_off.group_enabled = false;
  BotConfig no_mention_needed = all_on;
  no_mention_needed.group_require_mention = false;
  // A private reply goes to the sender by open_id, a group reply to the chat by chat_id; the
  // expected strings spell out both.
  const std::string sethome_p2p = "reply ou_user open_id " + sethome_reply(true, "oc_chat");
  // Together the rows fix the order of the gates: the whitelist comes first and stops even
  // commands; the two chat commands come next and pass the bot's switches, the response switch and
  // the mention rule; only then are those applied to rules and plain text. A "topic" chat answers
  // to its response switch alone, not to the private or group flags.
  const Case cases[] = {
      {"p2p plain", "p2p", false, "hello", all_on, Sw::on, Wl::empty, "default"},
      {"chat type absent is p2p", std::nullopt, false, "hello", all_on, Sw::on, Wl::empty, "default"},
      {"p2p dm off", "p2p", false, "hello", dm_off, Sw::on, Wl::empty, "nothing"},
      {"p2p switch off", "p2p", false, "hello", all_on, Sw::off, Wl::empty, "nothing"},
      {"p2p switch missing", "p2p", false, "hello", all_on, Sw::missing, Wl::empty, "nothing"},
      {"p2p listed sender", "p2p", false, "hello", all_on, Sw::on, Wl::listed, "default"},
      {"p2p unlisted sender", "p2p", false, "hello", all_on, Sw::on, Wl::other, "silent"},
      {"p2p whitelist unreadable", "p2p", false, "hello", all_on, Sw::on, Wl::broken, "silent"},
      {"group mention", "group", true, "hello", all_on, Sw::on, Wl::empty, "default"},
      {"group without mention", "group", false, "hello", all_on, Sw::on, Wl::empty, "nothing"},
      {"group mention not needed", "group", false, "hello", no_mention_needed, Sw::on, Wl::empty, "default"},
      {"group disabled", "group", true, "hello", group_off, Sw::on, Wl::empty, "nothing"},
      {"group switch off", "group", true, "hello", all_on, Sw::off, Wl::empty, "nothing"},
      {"group unlisted sender", "group", true, "hello", all_on, Sw::on, Wl::other, "silent"},
      {"other chat type, no switch row", "topic", false, "hello", dm_off, Sw::missing, Wl::empty, "nothing"},
      {"other chat type, switch on", "topic", false, "hello", dm_off, Sw::on, Wl::empty, "default"},
      {"other chat type, unlisted", "topic", false, "hello", all_on, Sw::on, Wl::other, "silent"},
      {"slash rule with arguments", "p2p", false, "  /run  build it ", all_on, Sw::on, Wl::empty, "slash"},
      {"slash rule without arguments", "p2p", false, "/run", all_on, Sw::on, Wl::empty, "nothing"},
      {"rule without slash never matches", "p2p", false, "deploy now", all_on, Sw::on, Wl::empty, "default"},
      {"unknown command is a default response", "p2p", false, "/other x", all_on, Sw::on, Wl::empty, "default"},
      {"white space only", "p2p", false, " \t\u3000", all_on, Sw::on, Wl::empty, "nothing"},
      {"sethome with a word is text", "p2p", false, "/sethome x", all_on, Sw::on, Wl::empty, "default"},
      {"SETHOME in capitals is text", "p2p", false, "/SETHOME", all_on, Sw::on, Wl::empty, "default"},
      {"sethome past every gate", "p2p", false, " /sethome ", dm_off, Sw::off, Wl::listed, sethome_p2p},
      {"feishupush in a group without mention", "group", false, "/feishupush", all_on, Sw::missing, Wl::empty,
       "reply oc_chat chat_id ✅ 推送已切换为仅结论。"},
      {"sethome from an unlisted sender", "p2p", false, "/sethome", all_on, Sw::on, Wl::other, "silent"},
      {"feishupush with unreadable whitelist", "group", true, "/feishupush", all_on, Sw::on, Wl::broken, "silent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The database is shared by all rows, so earlier settings must go. The push target matters
    // too: /feishupush steps on from the stored level, and its expected reply holds only when none
    // is stored.
    raw_->exec(
        "DELETE FROM feishu_response_config; DELETE FROM feishu_group_whitelist; DELETE FROM "
        "feishu_push_targets; DELETE FROM feishu_homes");
    // An absent chat type counts as private, both for the switch row set here and for the type
    // expected in the queued message.
    std::string type = c.chat_type.value_or("p2p");
    if (c.sw != Sw::missing) {
      ASSERT_TRUE(db::set_feishu_response_enabled(*db_, bot_.bot_id, type, c.sw == Sw::on));
    }
    if (c.wl == Wl::listed) {
      ASSERT_TRUE(db::add_group_whitelist(*db_, bot_.bot_id, "ou_user", std::nullopt));
    }
    if (c.wl == Wl::other) {
      ASSERT_TRUE(db::add_group_whitelist(*db_, bot_.bot_id, "ou_owner", std::nullopt));
    }
    if (c.wl == Wl::broken) raw_->exec("ALTER TABLE feishu_group_whitelist RENAME TO whitelist_away");
    queued_.clear();
    outbound_->clear();
    bot_.config = c.flags;
    auto m = msg(c.text, c.chat_type, c.mention);
    // Stored messages are not cleared between rows, so the check compares with the count just
    // before handling.
    std::string before = stored_count();

    testing::internal::CaptureStdout();
    handler_->handle_message(bot_, m);
    const std::string out = testing::internal::GetCapturedStdout();
    if (c.wl == Wl::other) {
      // The line names the chat type rather than calling every whitelist a group's.
      EXPECT_NE(out.find("sender ou_user not in whitelist (" + type + " chat), skipping"), std::string::npos) << out;
    }

    // Put back before the checks, since the silent rows leave the loop body early and the next row
    // deletes from this table by its proper name.
    if (c.wl == Wl::broken) raw_->exec("ALTER TABLE whitelist_away RENAME TO feishu_group_whitelist");
    // Every message from someone else is stored, whatever happens to it afterwards.
    EXPECT_EQ(std::stoi(stored_count()), std::stoi(before) + 1);
    auto calls = outbound_->calls();
    if (c.expect == "silent") {
      EXPECT_TRUE(calls.empty()) << calls.front();
      EXPECT_TRUE(queued_.empty());
      continue;
    }
    // Must stop the test on failure, because the lines below take the first and last call and
    // index between them.
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls.front(), "add_reaction " + std::to_string(bot_.bot_id) + " " + m.message_id + " THUMBSUP");
    // A prefix test: the reaction id starts with "r", and the rest of it is left open.
    EXPECT_EQ(calls.back().rfind("delete_reaction " + std::to_string(bot_.bot_id) + " " + m.message_id + " r", 0), 0u)
        << calls.back();
    if (c.expect.rfind("reply ", 0) == 0) {
      ASSERT_EQ(calls.size(), 3u);
      // Dropping the 6 characters of "reply " leaves receiver, id type and text, the form in which
      // the recorder notes a send. "reply oc_chat chat_id X" is thus expected as "send_text <bot>
      // oc_chat chat_id X".
      EXPECT_EQ(calls[1], "send_text " + std::to_string(bot_.bot_id) + " " + c.expect.substr(6));
      EXPECT_TRUE(queued_.empty());
      continue;
    }
    EXPECT_EQ(calls.size(), 2u);
    if (c.expect == "nothing") {
      EXPECT_TRUE(queued_.empty());
      continue;
    }
    ASSERT_EQ(queued_.size(), 1u);
    const PendingMessage& p = queued_[0];
    EXPECT_EQ(p.chat_id, "oc_chat");
    EXPECT_EQ(p.chat_type, type);
    EXPECT_EQ(p.message_id, m.message_id);
    EXPECT_EQ(p.bot_id, bot_.bot_id);
    if (c.expect == "default") {
      EXPECT_EQ(p.trigger_type, "default_response");
      // The default response keeps the text as it was sent, untrimmed.
      EXPECT_EQ(p.text, std::string(c.text));
      EXPECT_EQ(p.todo_id, echo_todo_);
      // Still the template: the placeholder is not filled in at this stage, for either trigger.
      EXPECT_EQ(p.prompt, "Reply to: {{content}}");
      EXPECT_EQ(p.executor, std::nullopt);
      EXPECT_EQ(p.params, std::nullopt);
    } else {
      EXPECT_EQ(p.trigger_type, "slash_command");
      EXPECT_EQ(p.text, "build it");
      EXPECT_EQ(p.todo_id, run_todo_);
      EXPECT_EQ(p.prompt, "run prompt {{content}}");
      EXPECT_EQ(p.executor, "codex");
      // From "  /run  build it " the arguments are trimmed to "build it", and raw_message is put
      // together again with a single space, so it is not the text as sent.
      EXPECT_EQ(p.params, (std::map<std::string, std::string>{{"content", "build it"},
                                                              {"message", "build it"},
                                                              {"raw_message", "/run build it"},
                                                              {"slash_command", "/run"}}));
    }
  }
}

TEST_F(HandlerTest, OwnDuplicateAndUnstorableMessagesAreNotHandled) {
  ASSERT_TRUE(db::set_feishu_response_enabled(*db_, bot_.bot_id, "p2p", true));
  // The bot's own message: not stored, no reaction.
  handler_->handle_message(bot_, msg("echo", std::string("p2p"), false, "ou_bot"));
  EXPECT_EQ(stored_count(), "0");
  EXPECT_TRUE(outbound_->calls().empty());
  // Without a known open id of its own, a sender-less message counts as the bot's.
  InboundBot anonymous = bot_;
  // With both ids empty the sender equals the bot, so the message is dropped before it is stored.
  anonymous.bot_open_id.clear();
  handler_->handle_message(anonymous, msg("x", std::string("p2p"), false, ""));
  EXPECT_EQ(stored_count(), "0");

  // A redelivered message runs once.
  auto m = msg("hello");
  handler_->handle_message(bot_, m);
  handler_->handle_message(bot_, m);
  EXPECT_EQ(queued_.size(), 1u);
  // Both calls belong to the first delivery, the reaction added and removed; the second delivery
  // does not even react.
  EXPECT_EQ(outbound_->calls().size(), 2u);

  // A message that cannot be stored is not handled.
  raw_->exec("ALTER TABLE feishu_messages RENAME TO messages_away");
  handler_->handle_message(bot_, msg("lost"));
  raw_->exec("ALTER TABLE messages_away RENAME TO feishu_messages");
  // Both counts are unchanged from the redelivery check, so the lost message was neither queued
  // nor reacted to.
  EXPECT_EQ(queued_.size(), 1u);
  EXPECT_EQ(outbound_->calls().size(), 2u);
}

TEST_F(HandlerTest, DefaultResponseEdgeCases) {
  ASSERT_TRUE(db::set_feishu_response_enabled(*db_, bot_.bot_id, "p2p", true));
  outbound_->give_reaction_ids = false;  // nothing to remove afterwards
  ASSERT_TRUE(db::delete_todo(*db_, echo_todo_));
  // 1,048,576 ASCII bytes, so the length in characters that SQL reports below equals the byte size
  // and shows that nothing was cut off.
  const std::string big(1 << 20, 'x');
  handler_->handle_message(bot_, msg(big));
  ASSERT_EQ(queued_.size(), 1u);
  EXPECT_EQ(queued_[0].prompt, "");  // the deleted todo: queued with an empty prompt
  EXPECT_EQ(queued_[0].text.size(), big.size());
  EXPECT_EQ(raw_->one("SELECT length(content), msg_type FROM feishu_messages"), "1048576|text");
  // Only the adding of the reaction: without an id there is no removal to send.
  EXPECT_EQ(outbound_->calls().size(), 1u);

  config_.default_response_todo_id.reset();
  handler_->handle_message(bot_, msg("hello"));
  EXPECT_EQ(queued_.size(), 1u);
}

// With no target stored the first command gives result_only, then all, then disabled. An unknown
// level moves to disabled, the same step as from all.
TEST_F(HandlerTest, FeishupushCyclesTheLevel) {
  std::vector<std::string> replies;
  for (int i = 0; i < 3; ++i) {
    outbound_->clear();
    handler_->handle_message(bot_, msg("/feishupush"));
    // Index 1 is the reply, between adding and removing the reaction.
    replies.push_back(outbound_->calls().at(1));
  }
  const std::string to = "send_text " + std::to_string(bot_.bot_id) + " ou_user open_id ";
  EXPECT_EQ(replies, (std::vector<std::string>{to + "✅ 推送已切换为仅结论。", to + "✅ 推送已切换为全部。",
                                               to + "ℹ️ 推送关闭。"}));
  EXPECT_EQ(raw_->one("SELECT push_level FROM feishu_push_targets"), "disabled");
  raw_->exec("UPDATE feishu_push_targets SET push_level = 'weird'");
  handler_->handle_feishupush(bot_.bot_id, "p2p", "ou_user", "oc_chat", "om_x", nullptr);
  EXPECT_EQ(raw_->one("SELECT push_level FROM feishu_push_targets"), "disabled");

  // A failed write is answered with the failure text.
  raw_->exec("ALTER TABLE feishu_push_targets RENAME TO targets_away");
  // The mark is made by hand because the handler is called directly here. Clearing afterwards
  // drops the added reaction from the record, leaving just the failure reply and the removal,
  // which must happen even when the write fails.
  auto mark = replies_->mark_message(bot_.bot_id, "om_y", "THUMBSUP");
  outbound_->clear();
  handler_->handle_feishupush(bot_.bot_id, "group", "ou_user", "oc_chat", "om_y", mark);
  raw_->exec("ALTER TABLE targets_away RENAME TO feishu_push_targets");
  const auto calls = outbound_->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0],
            "send_text " + std::to_string(bot_.bot_id) + " oc_chat chat_id ⚠️ 操作失败，请稍后重试");
  EXPECT_TRUE(calls[1].starts_with("delete_reaction " + std::to_string(bot_.bot_id) + " om_y r")) << calls[1];
}

TEST_F(HandlerTest, SethomeStoresHomePushTargetAndResponseSwitch) {
  // Starts without switch rows, so the one found below can only come from the command.
  raw_->exec("DELETE FROM feishu_response_config");
  const std::string id = std::to_string(bot_.bot_id);
  handler_->handle_message(bot_, msg("/sethome"));
  EXPECT_EQ(raw_->one("SELECT user_open_id, chat_id, receive_id, receive_id_type FROM feishu_homes"),
            "ou_user|NULL|ou_user|open_id");
  // NULL is printed as such by this helper, so the empty middle field is an empty string. Compare
  // chat_id in the home above, which is NULL.
  EXPECT_EQ(raw_->one("SELECT p2p_receive_id, group_chat_id, receive_id_type FROM feishu_push_targets"),
            "ou_user||open_id");
  EXPECT_EQ(raw_->one("SELECT target_type, enabled FROM feishu_response_config"), "p2p|1");
  // Private messages now pass the response switch.
  handler_->handle_message(bot_, msg("hello"));
  EXPECT_EQ(queued_.size(), 1u);

  outbound_->clear();
  handler_->handle_message(bot_, msg("/sethome", std::string("group")));
  EXPECT_EQ(outbound_->calls().at(1), "send_text " + id + " oc_chat chat_id " + sethome_reply(false, "oc_chat"));
  // Still one row: the group home replaces the private one.
  EXPECT_EQ(raw_->one("SELECT COUNT(*), chat_id, receive_id, receive_id_type FROM feishu_homes"),
            "1|oc_chat|oc_chat|chat_id");
  // The pushes follow the group now.
  EXPECT_EQ(raw_->one("SELECT p2p_receive_id, group_chat_id, receive_id_type FROM feishu_push_targets"),
            "ou_user|oc_chat|chat_id");
  EXPECT_EQ(raw_->one("SELECT enabled FROM feishu_response_config WHERE target_type = 'group'"), "1");

  // A failed write is reported, not announced as done.
  raw_->exec("ALTER TABLE feishu_homes RENAME TO homes_away");
  outbound_->clear();
  // No mark is passed, so the failure reply is the only call expected, with no reaction to remove.
  handler_->handle_sethome(bot_.bot_id, "p2p", "ou_user", "oc_chat", "om_z", nullptr);
  raw_->exec("ALTER TABLE homes_away RENAME TO feishu_homes");
  EXPECT_EQ(outbound_->calls(),
            (std::vector<std::string>{"send_text " + id + " ou_user open_id ⚠️ 操作失败，请稍后重试"}));
}

// Written with escapes so that the invisible variation selector U+FE0F after some symbols is
// visible here and its loss would fail the test. In sethome_reply the chat id appears only in the
// group text.
TEST(ChatCommandTexts, AreExact) {
  EXPECT_EQ(feishupush_reply("all"), "\u2705 推送已切换为全部。");
  EXPECT_EQ(feishupush_reply("result_only"), "\u2705 推送已切换为仅结论。");
  EXPECT_EQ(feishupush_reply("disabled"), "\u2139\uFE0F 推送关闭。");
  EXPECT_EQ(std::string(kCommandFailedReply), "\u26A0\uFE0F 操作失败，请稍后重试");
  EXPECT_EQ(sethome_reply(true, "oc_1"),
            "\u2705 已设置推送目标为此 私聊 (此私聊)，执行过程将实时推送。\n\n如需关闭推送，请发送 /feishupush");
  EXPECT_EQ(sethome_reply(false, "oc_1"),
            "\u2705 已设置推送目标为此 群聊 (oc_1)，执行过程将实时推送。\n\n如需关闭推送，请发送 /feishupush");
}

// Leading white space is skipped, the text must then begin with a slash, and the rest is trimmed.
// White space includes Unicode spaces, not just ASCII ones.
TEST(ParseSlashCommand, SplitsAtTheFirstWhiteSpace) {
  using R = std::optional<std::pair<std::string, std::string>>;
  // Copies both parts into strings so that a result can be compared with R.
  auto parse = [](std::string_view text) -> R {
    auto r = parse_slash_command(text);
    if (!r) return std::nullopt;
    return std::make_pair(std::string(r->first), std::string(r->second));
  };
  // A lone slash still counts as a command, with no arguments.
  EXPECT_EQ(parse("/"), R({"/", ""}));
  EXPECT_EQ(parse("/run   two words "), R({"/run", "two words"}));
  EXPECT_EQ(parse("  /run\u3000x"), R({"/run", "x"}));  // ideographic space
  // The no-break space ends the command; the ordinary space after it belongs to the arguments,
  // since only the first one splits.
  EXPECT_EQ(parse("/run\u00A0x y"), R({"/run", "x y"}));
  EXPECT_EQ(parse("/运行 任务"), R({"/运行", "任务"}));
  EXPECT_EQ(parse("run /x"), std::nullopt);
  EXPECT_EQ(parse("   "), std::nullopt);
  EXPECT_EQ(parse(""), std::nullopt);
}

}  // namespace zub::feishu_message_handler_test
