// A chat bot end to end through the real server: the zub executable under a temporary HOME with
// ZUB_FEISHU_BASE_URL pointing at the fake open platform, the fake agent first on PATH as
// "claude", and the bot row, its whitelist and quiet period created through the data operations
// before the server starts. Messages go in as events on the fake's long connection; what the
// bot sends back (texts, reactions, the bot-information lookup) is read from the fake's logs, the
// rest from the server's database file.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <tuple>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/secret_box.hpp"
#include "common/time.hpp"
#include "db/agent_bot.hpp"
#include "db/database.hpp"
#include "db/feishu_message.hpp"
#include "db/feishu_push_target.hpp"
#include "db/todo.hpp"
#include "support/db_test_support.hpp"
#include "support/feishu_fake_platform.hpp"
#include "support/http_client.hpp"
#include "support/json_lines.hpp"
#include "support/processes.hpp"
#include "support/server_process.hpp"
#include "support/temp_dir.hpp"

namespace zub::bots_e2e_test {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;
using test::eventually;

constexpr const char* kApp = "cli_e2e";
constexpr const char* kBotOpenId = "ou_bot_real";  // what the bot-information endpoint answers
constexpr const char* kOwner = "ou_owner";

// A message-received event of a private chat with a chosen message id.
std::string event_payload(const std::string& message_id, const std::string& text, const std::string& sender) {
  Json message{{"message_id", message_id},
               {"create_time", "1714550400000"},
               {"update_time", "1714550400000"},
               {"chat_id", "oc_p2p"},
               {"chat_type", "p2p"},
               {"message_type", "text"},
               {"content", Json{{"text", text}}.dump()}};
  Json event{
      {"schema", "2.0"},
      {"header", {{"event_type", "im.message.receive_v1"}, {"app_id", kApp}}},
      {"event", {{"sender", {{"sender_id", {{"open_id", sender}}}, {"sender_type", "user"}}}, {"message", message}}}};
  return event.dump();
}

class BotsEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_ = std::make_unique<test::FakePlatform>(home_.path);
    ASSERT_TRUE(fake_->ready());
    fake_->add_app(kApp, "sec_e2e");
    fake_->post("/_fake/bot", {{"app_id", kApp}, {"open_id", kBotOpenId}, {"app_name", "E2E Bot"}});
    before_server_start();

    // The data the server finds at start: a bot (with a stale own open id), its whitelist, a
    // short quiet period and the default-response todo.
    const fs::path data = home_.path / ".zub";
    fs::create_directories(data);
    auto opened = db::Database::open((data / "data.db").string());
    ASSERT_TRUE(opened) << opened.error().to_string();
    db_ = *opened;
    SecretKeyring keyring((data / "secret.key").string());  // the server's key file
    auto bot = db::create_agent_bot(*db_, keyring, "feishu", "E2E Bot", kApp, "sec_e2e", std::string("ou_stale"),
                                    std::nullopt);
    ASSERT_TRUE(bot) << bot.error().to_string();
    bot_ = *bot;
    ASSERT_TRUE(db::add_group_whitelist(*db_, bot_, kOwner, std::nullopt));
    ASSERT_TRUE(db::set_feishu_response_enabled(*db_, bot_, "p2p", true));
    ASSERT_TRUE(db::set_debounce_secs(*db_, bot_, "p2p", quiet_period_secs()));
    auto todo = db::create_todo(*db_, "Echo", "Reply to: {{content}}");
    ASSERT_TRUE(todo);
    todo_ = *todo;
    std::ofstream(data / "config.yaml") << "default_response_todo_id: " << todo_ << "\n" << extra_config();

    const fs::path bin = home_.path / "bin";
    fs::create_directories(bin);
    fs::create_symlink(fs::path(ZUB_FAKES_DIR) / "fake_agent", bin / "claude");
    env_ = test::env_with_home(home_.path);
    env_["PATH"] = bin.string() + ":" + env_["PATH"];
    env_["ZUB_FAKE_RECORD"] = (home_.path / "fake-runs.jsonl").string();
    env_["ZUB_FEISHU_BASE_URL"] = fake_->base_url();
    env_["NO_PROXY"] = "127.0.0.1,localhost";
    start_server(1);
  }

  // Starts the server and waits for the bot's connection and its own open id (messages wait
  // until then); `starts` counts this one.
  void start_server(std::size_t starts) {
    server_ = std::make_unique<test::LiveServer>(home_.path, env_);
    ASSERT_TRUE(server_->ready()) << server_->output();
    ASSERT_TRUE(eventually([&] { return fake_->open_connections() == 1; }, 30s)) << server_->output();
    ASSERT_TRUE(fake_->wait_for("bot_info", starts));
  }

  void TearDown() override { server_.reset(); }

  // Platform switches that must hold from the bot's first connection on.
  virtual void before_server_start() {}
  // The bot's quiet period for private chats.
  virtual std::int64_t quiet_period_secs() const { return 2; }
  // Lines of the settings file besides the default-response todo.
  virtual std::string extra_config() const { return ""; }

  // Starts the bot again, as a change of its settings does.
  void restart_bot() {
    auto r = test::http_request(server_->port(), "PUT", "/xyz/agent-bots/" + std::to_string(bot_) + "/config",
                                {{"Content-Type", "application/json"}}, R"({"config":"{}"})");
    EXPECT_EQ(r.status, 200) << r.body << r.error;
  }

  // Every row of a query on the server's database, values joined with "|".
  std::vector<std::string> rows(const std::string& sql) {
    return db_test::read_rows(home_.path / ".zub" / "data.db", sql);
  }
  std::string one(const std::string& sql) {
    auto r = rows(sql);
    return r.empty() ? "<none>" : r.front();
  }

  // The fake agent's runs, one JSON object each.
  std::vector<Json> agent_runs() { return test::read_json_lines(home_.path / "fake-runs.jsonl"); }

  std::string inject(const std::string& text, const std::string& sender = kOwner) {
    auto r = fake_->post("/_fake/events", {{"app_id", kApp}, {"text", text}, {"sender_open_id", sender}});
    frames_.push_back(r.value("message_id", ""));
    return r.value("event_message_id", "");
  }
  void inject_payload(const std::string& payload) {
    auto r = fake_->post("/_fake/events", {{"app_id", kApp}, {"payload", payload}});
    frames_.push_back(r.value("message_id", ""));
  }

  // The texts the fake recorded as sent, in order.
  std::vector<std::string> sent_texts() {
    std::vector<std::string> out;
    for (const auto& s : fake_->log("sent")) out.push_back(s.value("text", ""));
    return out;
  }

  // Every frame injected so far got exactly one ack: the frame sent back with the 35-byte
  // payload and, the handler having succeeded, a decimal "biz_rt" as its last header.
  void expect_one_ack_per_frame() {
    ASSERT_TRUE(fake_->wait_for("acks", frames_.size()));
    std::map<std::string, int> acks;
    for (const auto& ack : fake_->log("acks")) {
      const Json& headers = ack["headers"];
      ASSERT_EQ(headers.size(), 6u) << ack.dump();
      EXPECT_EQ(headers[0], Json::array({"type", "event"}));
      EXPECT_EQ(headers[1][0], "message_id");
      ++acks[headers[1][1].get<std::string>()];
      EXPECT_EQ(headers[5][0], "biz_rt");
      const std::string rt = headers[5][1];
      EXPECT_TRUE(!rt.empty() && rt.find_first_not_of("0123456789") == std::string::npos) << rt;
      EXPECT_EQ(ack["payload"], R"({"code":200,"headers":{},"data":[]})");
      EXPECT_EQ(ack["payload"].get<std::string>().size(), 35u);
      EXPECT_EQ(ack["method"], 1);
      EXPECT_EQ(ack["service"], 1);
      EXPECT_NE(ack["seq_id"], 0);
      EXPECT_EQ(ack["log_id"], ack["seq_id"].get<std::uint64_t>() * 7 + 3);  // as the fake sent it
      EXPECT_EQ(ack["log_id_new"], "lid-" + std::to_string(ack["seq_id"].get<std::uint64_t>()));
    }
    EXPECT_EQ(acks.size(), frames_.size());
    for (const auto& frame : frames_) EXPECT_EQ(acks[frame], 1) << frame;
  }

  // Every reaction the bot added was removed again; the messages it reacted to.
  std::multiset<std::string> expect_reactions_removed(std::size_t added_count) {
    std::multiset<std::string> reacted, added, removed;
    EXPECT_TRUE(fake_->wait_for("reaction_deletes", added_count));
    for (const auto& r : fake_->log("reactions")) {
      reacted.insert(r["message_id"].get<std::string>());
      added.insert(r["message_id"].get<std::string>() + "/" + r["reaction_id"].get<std::string>());
    }
    for (const auto& r : fake_->log("reaction_deletes")) {
      EXPECT_EQ(r["known"], true);
      removed.insert(r["message_id"].get<std::string>() + "/" + r["reaction_id"].get<std::string>());
    }
    EXPECT_EQ(removed, added);
    return reacted;
  }

  test::TempDir home_{"zub-bots-e2e"};
  std::unique_ptr<test::FakePlatform> fake_;
  std::shared_ptr<db::Database> db_;
  test::Env env_;
  std::unique_ptr<test::LiveServer> server_;
  std::int64_t bot_ = 0;
  std::int64_t todo_ = 0;
  std::vector<std::string> frames_;  // message ids of the injected frames
};

// The texts of every agent run of the default todo, split back into the messages merged into them.
std::vector<std::string> merged_texts(const std::vector<Json>& runs) {
  std::vector<std::string> texts;
  for (const auto& run : runs) {
    std::string prompt = run["argv"].back();
    if (!prompt.starts_with("Reply to: ")) return {"<unexpected prompt> " + prompt.substr(0, 100)};
    prompt = prompt.substr(10);
    for (std::size_t start = 0;;) {
      auto sep = prompt.find("\n---\n", start);
      texts.push_back(prompt.substr(start, sep == std::string::npos ? std::string::npos : sep - start));
      if (sep == std::string::npos) break;
      start = sep + 5;
    }
  }
  return texts;
}

TEST_F(BotsEndToEnd, MessagesCommandsAndStrangers) {
  // The lookup carried the bot's token.
  EXPECT_EQ(fake_->log("bot_info")[0]["authorized"], true);

  // "/sethome": the reply to the sender, the target stored, the reaction added and removed.
  const std::string sethome = inject("/sethome");
  ASSERT_TRUE(fake_->wait_for("sent", 1));
  Json sent = fake_->log("sent")[0];
  EXPECT_EQ(sent["receive_id_type"], "open_id");
  EXPECT_EQ(sent["receive_id"], kOwner);
  EXPECT_EQ(sent["text"],
            "✅ 已设置推送目标为此 私聊 (此私聊)，执行过程将实时推送。\n\n如需关闭推送，请发送 /feishupush");
  EXPECT_EQ(sent["keys"], "content,msg_type,receive_id");
  EXPECT_EQ(sent["content_type"], "application/json");
  EXPECT_EQ(one("SELECT p2p_receive_id || '|' || receive_id_type FROM feishu_push_targets"), "ou_owner|open_id");

  // "a" delivered twice and "b" quickly after: one execution of the default todo with the merged
  // text, after the quiet period.
  const std::string twice = event_payload("om_twice", "a", kOwner);
  inject_payload(twice);
  inject_payload(twice);
  const std::string b = inject("b");
  // A sender not on the whitelist: stored and handled (nothing runs, at no later start either).
  // The bot's own message (by the open id the lookup gave, not the stale stored one): not even
  // stored.
  inject_payload(event_payload("om_stranger", "c", "ou_stranger"));
  inject_payload(event_payload("om_self", "d", kBotOpenId));
  inject_payload(event_payload("om_marker", "e", "ou_stranger"));

  ASSERT_TRUE(
      eventually([&] { return one("SELECT COUNT(*) FROM execution_records WHERE status = 'success'") == "1"; }, 60s))
      << server_->output();
  auto runs = agent_runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["argv"].back(), "Reply to: a\n---\nb");
  EXPECT_EQ(one("SELECT trigger_type || '|' || todo_id FROM execution_records"),
            "default_response|" + std::to_string(todo_));
  ASSERT_TRUE(eventually([&] { return one("SELECT COUNT(*) FROM feishu_messages WHERE content = 'e'") == "1"; }));
  EXPECT_EQ(rows("SELECT message_id, sender_open_id, processed FROM feishu_messages WHERE content <> '/sethome' "
                 "ORDER BY id"),
            (std::vector<std::string>{"om_twice|ou_owner|1",
                                      one("SELECT message_id FROM feishu_messages WHERE content = 'b'") + "|ou_owner|1",
                                      "om_stranger|ou_stranger|1", "om_marker|ou_stranger|1"}));
  EXPECT_EQ(one("SELECT COUNT(DISTINCT execution_record_id) FROM feishu_messages WHERE processed = 1"), "1");

  // Reactions: one per handled message of the owner ("/sethome", "a" once, "b"), each removed.
  std::multiset<std::string> reacted, added, removed;
  for (const auto& r : fake_->log("reactions")) {
    EXPECT_EQ(r["emoji_type"], "THUMBSUP");
    reacted.insert(r["message_id"].get<std::string>());
    added.insert(r["message_id"].get<std::string>() + "/" + r["reaction_id"].get<std::string>());
  }
  EXPECT_EQ(reacted, (std::multiset<std::string>{sethome, "om_twice", b}));
  ASSERT_TRUE(fake_->wait_for("reaction_deletes", 3));
  for (const auto& r : fake_->log("reaction_deletes")) {
    EXPECT_EQ(r["known"], true);
    removed.insert(r["message_id"].get<std::string>() + "/" + r["reaction_id"].get<std::string>());
  }
  EXPECT_EQ(removed, added);
  EXPECT_EQ(fake_->count("sent"), 1u);  // nothing was answered but the command
  // Each frame acked once, the repeated delivery and the ignored senders' messages alike.
  expect_one_ack_per_frame();
}

TEST_F(BotsEndToEnd, FloodIsStoredInFullAndMergedPerQuietPeriod) {
  // A thousand messages to one chat in one burst.
  constexpr int kFlood = 1000;
  for (int i = 0; i < kFlood; ++i) inject("m" + std::to_string(i));

  ASSERT_TRUE(eventually([&] { return one("SELECT COUNT(*) FROM feishu_messages") == std::to_string(kFlood); }, 180s))
      << one("SELECT COUNT(*) FROM feishu_messages");
  ASSERT_TRUE(eventually([&] { return one("SELECT COUNT(*) FROM feishu_messages WHERE processed = 0") == "0"; }, 120s));

  // Every text reached exactly one execution, in order; a few executions at most.
  ASSERT_TRUE(eventually(
      [&] {
        return one("SELECT COUNT(*) FROM execution_records WHERE status = 'running'") == "0" &&
               agent_runs().size() == std::stoul(one("SELECT COUNT(*) FROM execution_records"));
      },
      60s));
  std::vector<std::string> texts;
  for (const auto& run : agent_runs()) {
    std::string prompt = run["argv"].back();
    ASSERT_TRUE(prompt.starts_with("Reply to: "));
    prompt = prompt.substr(10);
    for (std::size_t start = 0;;) {
      auto sep = prompt.find("\n---\n", start);
      texts.push_back(prompt.substr(start, sep == std::string::npos ? std::string::npos : sep - start));
      if (sep == std::string::npos) break;
      start = sep + 5;
    }
  }
  ASSERT_EQ(texts.size(), static_cast<std::size_t>(kFlood));
  for (int i = 0; i < kFlood; ++i) EXPECT_EQ(texts[i], "m" + std::to_string(i));
  EXPECT_LE(agent_runs().size(), 10u);

  // A megabyte in one message arrives whole and is marked handled.
  const std::string big(1 << 20, 'x');
  inject(big);
  ASSERT_TRUE(eventually(
      [&] {
        return one("SELECT length(content) || '|' || processed FROM feishu_messages WHERE length(content) > 1000") ==
               std::to_string(big.size()) + "|1";
      },
      60s))
      << one("SELECT COUNT(*) FROM feishu_messages");
  // Its execution ends (a prompt that large is more than one program argument may hold, so the
  // agent cannot be started: the record says so).
  const std::string record = one("SELECT execution_record_id FROM feishu_messages WHERE length(content) > 1000");
  ASSERT_NE(record, "NULL");
  ASSERT_TRUE(
      eventually([&] { return one("SELECT status FROM execution_records WHERE id = " + record) != "running"; }, 60s));
  EXPECT_EQ(one("SELECT COUNT(*) FROM execution_records WHERE status = 'failed' AND result = ''"), "0");
}

TEST_F(BotsEndToEnd, PushLevelByCommandReconnectAndWire) {
  // "/sethome" makes the owner's chat the push target (results only); "/feishupush" switches it to
  // everything, which the push loop takes up on the settings notice.
  const std::string sethome = inject("/sethome");
  ASSERT_TRUE(fake_->wait_for("sent", 1));
  const std::string feishupush = inject("/feishupush");
  ASSERT_TRUE(fake_->wait_for("sent", 2));
  Json switched = fake_->log("sent")[1];
  EXPECT_EQ(switched["text"], "✅ 推送已切换为全部。");
  EXPECT_EQ(switched["receive_id"], kOwner);
  EXPECT_EQ(switched["receive_id_type"], "open_id");
  EXPECT_EQ(one("SELECT push_level FROM feishu_push_targets"), "all");
  auto put = test::http_request(server_->port(), "PUT", "/xyz/agent-bots/feishu/push",
                                {{"Content-Type", "application/json"}}, Json{{"bot_id", bot_}}.dump());
  ASSERT_EQ(put.status, 200) << put.body;

  // The next message's execution: start, its output and statistics, then the result, in order.
  const std::string finished = "📋 Echo\n⚡ 执行器: claudecode\n✅ 成功\n\n📤 结果: ";
  const std::string hello = inject("hello");
  ASSERT_TRUE(eventually(
      [&] {
        auto texts = sent_texts();
        return !texts.empty() && texts.back().starts_with(finished);
      },
      60s))
      << server_->output();
  auto texts = sent_texts();
  ASSERT_GE(texts.size(), 6u);
  const std::string started = "🟢 [开始执行]\n📋 Echo\n⚡ 执行器: claudecode\n🆔 TaskID: ";
  ASSERT_TRUE(texts[2].starts_with(started)) << texts[2];
  const std::string task_id = texts[2].substr(started.size());
  EXPECT_EQ(task_id, one("SELECT task_id FROM execution_records"));
  EXPECT_EQ(texts.back(), finished + "done");
  int outputs = 0, stats = 0;
  for (std::size_t i = 3; i + 1 < texts.size(); ++i) {
    const std::string& t = texts[i];
    if (t.starts_with("📊 [执行统计] TaskID: " + task_id + "\n🔧 工具调用: ")) {
      EXPECT_NE(t.find("\n💬 对话轮次: "), std::string::npos) << t;
      ++stats;
    } else if (t.ends_with("\n🆔 " + task_id) && !t.starts_with("📋")) {
      ++outputs;
    } else {
      ADD_FAILURE() << "unexpected push text: " << t;
    }
  }
  EXPECT_GE(outputs, 1);
  EXPECT_EQ(stats, 1);
  for (const auto& s : fake_->log("sent")) EXPECT_EQ(s["receive_id"], kOwner);

  // The platform closes the long connection: the bot asks for a new endpoint after 2 s, connects
  // again and still handles messages.
  const std::size_t endpoints = fake_->count("endpoints");
  fake_->post("/_fake/ws", {{"action", "close"}});
  ASSERT_TRUE(fake_->wait_for("disconnections", 1));
  ASSERT_TRUE(fake_->wait_for("endpoints", endpoints + 1, 30s)) << server_->output();
  ASSERT_TRUE(eventually([&] { return fake_->open_connections() == 1; }, 30s)) << server_->output();
  const std::int64_t closed_at = fake_->log("disconnections")[0]["t_ms"];
  EXPECT_GE(fake_->log("endpoints")[endpoints]["t_ms"].get<std::int64_t>() - closed_at, 1500);
  EXPECT_NE(server_->output().find("WebSocket: connection closed normally (closed by the platform: code 1000, reason "
                                   "\"bye\"), reconnecting..."),
            std::string::npos);
  EXPECT_NE(server_->output().find("WebSocket: reconnect attempt 2/10 in 2s"), std::string::npos);
  const std::string after = inject("after");
  ASSERT_TRUE(
      eventually([&] { return one("SELECT COUNT(*) FROM execution_records WHERE status = 'success'") == "2"; }, 60s))
      << server_->output();
  EXPECT_EQ(agent_runs().back()["argv"].back(), "Reply to: after");

  // Wire level: one ack per event; each connection's first ping at once, the 22-byte frame for
  // service 1; every reaction removed again.
  expect_one_ack_per_frame();
  const Json connections = fake_->log("connections");
  const Json pings = fake_->log("pings");
  ASSERT_EQ(connections.size(), 2u);
  ASSERT_EQ(pings.size(), 2u);  // the next ones only after the 120 s interval
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(pings[i]["hex"], "08 00 10 00 18 01 20 00 2A 0C 0A 04 74 79 70 65 12 04 70 69 6E 67");
    // at once, not after the 120 s interval
    EXPECT_LT(pings[i]["t_ms"].get<std::int64_t>() - connections[i]["t_ms"].get<std::int64_t>(), 30000);
  }
  EXPECT_EQ(expect_reactions_removed(4), (std::multiset<std::string>{sethome, feishupush, hello, after}));
}

// The platform answers no reaction call and asks for a ping every second.
class BotsWithHangingReactions : public BotsEndToEnd {
 protected:
  void before_server_start() override {
    fake_->set("ping_interval", "1");
    fake_->set("reaction", "hang");
  }
};

TEST_F(BotsWithHangingReactions, AFloodKeepsTheConnectionsScheduleAndEveryMessageIsHandledOnce) {
  constexpr int kFlood = 1000;
  constexpr std::int64_t kIntervalMs = 1000;
  for (int i = 0; i < kFlood; ++i) inject("m" + std::to_string(i));
  const bool all_acked = fake_->wait_for("acks", kFlood, 60s);
  const bool all_stored =
      eventually([&] { return one("SELECT COUNT(*) FROM feishu_messages") == std::to_string(kFlood); }, 60s);

  // The connection's schedule while every reaction hangs: pings at their interval, the
  // connection up throughout.
  EXPECT_TRUE(fake_->wait_for("pings", 3, 20s));
  const Json pings = fake_->log("pings");
  std::int64_t widest = 0;
  for (std::size_t i = 1; i < pings.size(); ++i)
    widest = std::max(widest, pings[i]["t_ms"].get<std::int64_t>() - pings[i - 1]["t_ms"].get<std::int64_t>());
  std::cout << "[flood with hanging reactions] pings " << pings.size() << ", widest ping gap " << widest
            << " ms, acknowledged " << fake_->count("acks") << " of " << frames_.size() << ", stored "
            << one("SELECT COUNT(*) FROM feishu_messages") << "\n";
  EXPECT_TRUE(all_acked);
  EXPECT_TRUE(all_stored);
  ASSERT_GE(pings.size(), 3u);
  EXPECT_LE(widest, kIntervalMs + 2000);
  EXPECT_EQ(fake_->count("connections"), 1u);
  EXPECT_EQ(fake_->count("disconnections"), 0u);
  EXPECT_GE(fake_->count("reaction_hangs"), 1u);
  // Every frame acknowledged once, with the handler's time.
  expect_one_ack_per_frame();

  // Stored once and handled once: every text in exactly one execution, in order.
  ASSERT_TRUE(eventually([&] { return one("SELECT COUNT(*) FROM feishu_messages WHERE processed = 0") == "0"; }, 60s));
  ASSERT_TRUE(eventually(
      [&] {
        return one("SELECT COUNT(*) FROM execution_records WHERE status = 'running'") == "0" &&
               agent_runs().size() == std::stoul(one("SELECT COUNT(*) FROM execution_records"));
      },
      60s));
  EXPECT_EQ(one("SELECT COUNT(DISTINCT message_id) FROM feishu_messages"), std::to_string(kFlood));
  auto texts = merged_texts(agent_runs());
  ASSERT_EQ(texts.size(), static_cast<std::size_t>(kFlood));
  for (int i = 0; i < kFlood; ++i) EXPECT_EQ(texts[i], "m" + std::to_string(i));
}

// A stop just as a long burst is split into many executions: no part starts after the signal
// but the one under way, the parts not started are named with their message ids, and the exit
// status is 0. The next start runs those messages, once and in order, as the rest of their batch;
// the start after that runs nothing again. Neither stop writes a WARN for the receiver's end.
TEST_F(BotsEndToEnd, AStopDuringASplitBatchStartsNothingAndTheNextStartRunsTheRestOnce) {
  std::vector<std::string> texts, ids;
  for (int i = 0; i < 60; ++i) {
    texts.push_back("part " + std::to_string(i) + ":" + std::string(60 * 1024, static_cast<char>('a' + i % 26)));
    ids.push_back(inject(texts.back()));
  }
  ASSERT_TRUE(fake_->wait_for("acks", ids.size()));
  ASSERT_TRUE(
      eventually([&] { return server_->out().find("batch split into 60 executions") != std::string::npos; }, 30s, 1ms))
      << server_->output();
  EXPECT_EQ(server_->signal_and_wait(SIGTERM, 40s), std::optional<int>(0)) << server_->output();
  std::string log = server_->output();
  // Counted from when the server took the signal (its own log line), not from when it was sent:
  // on a busy machine the signal's delivery alone may take longer than a part's start.
  const auto heard = log.find("Received SIGTERM, stopping the server");
  ASSERT_NE(heard, std::string::npos) << log;
  const auto line_start = log.rfind('\n', heard);
  const std::string signalled = log.substr(line_start == std::string::npos ? 0 : line_start + 1, 27);
  ASSERT_EQ(one("SELECT julianday('" + signalled + "') IS NOT NULL"), "1") << signalled;
  EXPECT_LE(std::stoi(one("SELECT COUNT(*) FROM execution_records WHERE julianday(started_at) > julianday('" +
                          signalled + "')")),
            1)
      << "only the start under way when the stop began may end after it (stop heard at " << signalled << ")\n"
      << log;

  // Every message either ran (its part started) or waits, unprocessed; those are the end of the burst.
  const std::size_t ran = std::stoul(one("SELECT COUNT(*) FROM feishu_messages WHERE processed = 1"));
  const std::vector<std::string> kept = rows("SELECT message_id FROM feishu_messages WHERE processed = 0 ORDER BY id");
  ASSERT_EQ(ran + kept.size(), ids.size()) << log;
  ASSERT_FALSE(kept.empty()) << "the signal came after the last part had started; nothing to check";
  EXPECT_EQ(kept, std::vector<std::string>(ids.begin() + static_cast<std::ptrdiff_t>(ran), ids.end()));
  std::string named;
  for (const auto& id : kept) named += (named.empty() ? "" : ", ") + id;
  EXPECT_NE(log.find("executions started (kept to run at the next start): " + named + "\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("WARN zub::services::feishu_listener: [feishu:" + std::to_string(bot_) +
                     "] message receiver loop ended"),
            std::string::npos)
      << log;

  // The next start runs the kept messages, in order, as the rest of their batch.
  const std::size_t runs_before = agent_runs().size();
  start_server(2);
  ASSERT_TRUE(eventually(
      [&] { return one("SELECT COUNT(*) FROM feishu_messages WHERE processed = 1") == std::to_string(ids.size()); },
      60s))
      << server_->output();
  ASSERT_TRUE(
      eventually([&] { return one("SELECT COUNT(*) FROM execution_records WHERE status = 'running'") == "0"; }, 60s));
  auto runs = agent_runs();
  std::vector<Json> resumed(runs.begin() + static_cast<std::ptrdiff_t>(runs_before), runs.end());
  // Each once (the agents record themselves in no set order), compared by their heads
  // ("part 12"), which name them; then whole.
  auto sorted = [](std::vector<std::string> all) {
    std::sort(all.begin(), all.end());
    return all;
  };
  auto heads = [](const std::vector<std::string>& all) {
    std::vector<std::string> out;
    for (const auto& t : all) out.push_back(t.substr(0, t.find(':')));
    return out;
  };
  const auto got = sorted(merged_texts(resumed));
  const auto want = sorted(std::vector<std::string>(texts.begin() + static_cast<std::ptrdiff_t>(ran), texts.end()));
  EXPECT_EQ(heads(got), heads(want));
  EXPECT_TRUE(got == want);
  EXPECT_EQ(server_->signal_and_wait(SIGTERM, 40s), std::optional<int>(0)) << server_->output();
  log = server_->output();
  EXPECT_EQ(log.find(" WARN "), std::string::npos) << log;

  // A start after that runs nothing again.
  start_server(3);
  std::this_thread::sleep_for(std::chrono::seconds(quiet_period_secs() + 2));
  EXPECT_EQ(agent_runs().size(), runs.size());
  EXPECT_EQ(one("SELECT COUNT(*) FROM feishu_waiting_messages"), "0");
}

// A kill -9 the moment a batch's run has its record: its messages are processed with it, so the
// next start runs nothing again when its agent had started (they used to be marked one commit
// each after the record, and a kill in between ran the batch twice); when its agent had not
// started yet, the next start runs the batch once more, whole, in one run.
TEST_F(BotsEndToEnd, AKillRightAfterABatchStartsLeavesNothingToRunTwice) {
  constexpr int kMessages = 300;
  std::vector<std::string> texts;
  for (int i = 0; i < kMessages; ++i) {
    texts.push_back("m" + std::to_string(i));
    inject(texts.back());
  }
  ASSERT_TRUE(fake_->wait_for("acks", kMessages));
  ASSERT_TRUE(
      eventually([&] { return one("SELECT COUNT(*) FROM feishu_messages") == std::to_string(kMessages); }, 60s));
  ASSERT_EQ(one("SELECT COUNT(*) FROM execution_records"), "0") << "the batch started before its last message";
  ASSERT_TRUE(eventually([&] { return one("SELECT COUNT(*) FROM execution_records") != "0"; }, 30s, 1ms));
  EXPECT_EQ(server_->signal_and_wait(SIGKILL, 20s), std::optional<int>(128 + SIGKILL));
  EXPECT_EQ(one("SELECT COUNT(*) FROM execution_records"), "1");
  EXPECT_EQ(one("SELECT COUNT(*) FROM feishu_messages WHERE processed = 0"), "0");
  const bool agent_started = one("SELECT pid IS NOT NULL FROM execution_records") == "1";
  const std::size_t runs_before = agent_runs().size();

  start_server(2);
  if (!agent_started) {
    ASSERT_TRUE(eventually(
        [&] {
          return one("SELECT COUNT(*) FROM execution_records") == "2" &&
                 one("SELECT COUNT(*) FROM execution_records WHERE status = 'running'") == "0" &&
                 agent_runs().size() > runs_before;
        },
        60s))
        << server_->output();
    EXPECT_EQ(one("SELECT COUNT(DISTINCT execution_record_id) || '|' || (MAX(execution_record_id) = (SELECT MAX(id) "
                  "FROM execution_records)) FROM feishu_messages"),
              "1|1");
    auto runs = agent_runs();
    EXPECT_EQ(merged_texts(std::vector<Json>(runs.begin() + static_cast<std::ptrdiff_t>(runs_before), runs.end())),
              texts);
  }
  std::this_thread::sleep_for(std::chrono::seconds(quiet_period_secs() + 2));
  EXPECT_EQ(one("SELECT COUNT(*) FROM execution_records"), agent_started ? "1" : "2") << server_->output();
}

// The platform answers each reaction call after 4 s (past the 3 s after which a bot skips the
// marks behind a call), and the quiet period is long, so that a stop finds messages waiting
// behind a reaction and a batch waiting.
class BotsWithSlowReactions : public BotsEndToEnd {
 protected:
  void before_server_start() override {
    fake_->set("reaction", "hang");
    fake_->set("reaction_hang_ms", "4000");
  }
  std::int64_t quiet_period_secs() const override { return 60; }
};

// The threads of process `pid` named as a bot's own ("bot-..."), by id.
std::map<std::string, std::string> bot_threads(int pid) {
  auto threads = test::threads_of(pid);
  std::erase_if(threads, [](const auto& thread) { return !thread.second.starts_with("bot-"); });
  return threads;
}

// The bot's own threads: those named "bot-..." in two reads 100 ms apart (a thread another one
// has just made carries its maker's name until it names itself).
std::vector<std::string> bot_threads_kept(int pid) {
  const auto first = bot_threads(pid);
  std::this_thread::sleep_for(100ms);
  const auto second = bot_threads(pid);
  std::vector<std::string> kept;
  for (const auto& [id, name] : first)
    if (auto it = second.find(id); it != second.end() && it->second == name) kept.push_back(id + " " + name);
  return kept;
}

// Reactions answered after 4 s, as BotsWithSlowReactions, and a quiet period of 1 s, so that
// batches fall due while reactions hang.
class BotsBusyWithSlowReactions : public BotsWithSlowReactions {
 protected:
  std::int64_t quiet_period_secs() const override { return 1; }
};

// A bot busy in every way at once (reactions hanging at the platform, batches due in several
// chats) keeps its three threads, and still stores, answers and starts every batch.
TEST_F(BotsBusyWithSlowReactions, ABusyBotKeepsItsThreeThreadsAndStartsEveryBatch) {
  constexpr int kChats = 5;
  constexpr int kPerChat = 4;
  std::vector<std::string> texts;
  std::atomic<bool> sampling{true};
  std::vector<std::string> widest;  // the most bot threads seen at once, "<id> <name>"
  std::thread sampler([&] {
    while (sampling.load()) {
      auto names = bot_threads_kept(server_->pid());
      if (names.size() > widest.size()) widest = names;
    }
  });
  for (int i = 0; i < kPerChat; ++i) {
    for (int c = 0; c < kChats; ++c) {
      const std::string id = "om_busy_" + std::to_string(c) + "_" + std::to_string(i);
      texts.push_back("chat " + std::to_string(c) + " message " + std::to_string(i));
      Json payload = Json::parse(event_payload(id, texts.back(), kOwner));
      payload["event"]["message"]["chat_id"] = "oc_busy_" + std::to_string(c);
      inject_payload(payload.dump());
    }
    std::this_thread::sleep_for(700ms);  // within the quiet period: one batch per chat
  }
  const bool all_run = eventually(
      [&] {
        return one("SELECT COUNT(*) FROM feishu_messages WHERE processed = 1") == std::to_string(texts.size()) &&
               one("SELECT COUNT(*) FROM execution_records WHERE status = 'running'") == "0" &&
               agent_runs().size() >= static_cast<std::size_t>(kChats);
      },
      60s);
  std::this_thread::sleep_for(1s);
  sampling = false;
  sampler.join();
  std::string seen;
  for (const auto& name : widest) seen += name + " ";
  EXPECT_TRUE(all_run) << server_->output();
  EXPECT_LE(widest.size(), 3u) << seen;
  EXPECT_GE(fake_->count("reaction_hangs"), 1u);
  // Every message in exactly one run.
  auto got = merged_texts(agent_runs());
  std::sort(got.begin(), got.end());
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(got, texts);
  EXPECT_EQ(one("SELECT COUNT(*) FROM execution_records"), std::to_string(agent_runs().size()));
}

// A stop while messages wait behind a slow reaction: the connection closes, every message the
// platform got an acknowledgement for is stored (none run: each is named, in its batch that waits
// out its quiet period or as not answered yet), the skipped reactions are counted, and the exit
// status is 0.
TEST_F(BotsWithSlowReactions, AStopStoresEveryAcknowledgedMessage) {
  std::vector<std::string> sent;
  for (int i = 1; i <= 3; ++i) {
    sent.push_back(inject("spaced " + std::to_string(i)));
    std::this_thread::sleep_for(500ms);
  }
  for (int i = 1; i <= 50; ++i) sent.push_back(inject("burst " + std::to_string(i)));
  ASSERT_TRUE(fake_->wait_for("acks", sent.size()));
  std::this_thread::sleep_for(1s);

  const auto before = std::chrono::steady_clock::now();
  const std::optional<int> status = server_->signal_and_wait(SIGTERM, 40s);
  const auto took = std::chrono::steady_clock::now() - before;
  const std::string log = server_->output();
  EXPECT_EQ(status, std::optional<int>(0)) << log;
  EXPECT_LT(took, 30s);
  EXPECT_TRUE(eventually([&] { return fake_->open_connections() == 0; }));

  // Every acknowledged message stored, unprocessed; nothing ran.
  std::set<std::string> stored;
  for (const auto& row : rows("SELECT message_id || '|' || processed FROM feishu_messages")) stored.insert(row);
  for (const auto& id : sent) EXPECT_TRUE(stored.contains(id + "|0")) << id << "\n" << log;
  EXPECT_EQ(stored.size(), sent.size());
  EXPECT_EQ(one("SELECT COUNT(*) FROM execution_records"), "0");
  EXPECT_TRUE(agent_runs().empty());
  // Each is named: in its batch that waits out its quiet period, or as not answered yet.
  for (const auto& id : sent) EXPECT_NE(log.find(id), std::string::npos) << id << "\n" << log;
  EXPECT_EQ(log.find(" ERROR "), std::string::npos) << log;

  // Each answered message's reaction was either made (the platform saw the call) or counted as
  // skipped; the messages not answered yet got none.
  std::uint64_t skipped = 0;
  const std::string skip_text = " reaction(s) skipped";
  for (auto at = log.find(skip_text); at != std::string::npos; at = log.find(skip_text, at + 1)) {
    const auto number = log.rfind(' ', at - 1) + 1;
    skipped += std::stoull(log.substr(number, at - number));
  }
  EXPECT_GE(fake_->count("reaction_hangs"), 1u) << log;
  EXPECT_LE(skipped + fake_->count("reaction_hangs"), sent.size()) << log;
}

// A long quiet period: messages stay waiting in their batch.
class BotsWithALongQuietPeriod : public BotsEndToEnd {
 protected:
  std::int64_t quiet_period_secs() const override { return 60; }
};

// A kill -9 while a batch waits out its quiet period: the next start answers the stored messages
// once, as one batch in the order they came; one stored too long ago is named, not run; the start
// after that runs nothing again.
TEST_F(BotsWithALongQuietPeriod, AfterAKillTheStoredMessagesRunOnceAndASecondStartRunsNone) {
  std::vector<std::string> texts, ids;
  for (int i = 0; i < 30; ++i) {
    texts.push_back("kept " + std::to_string(i));
    ids.push_back(inject(texts.back()));
  }
  ASSERT_TRUE(fake_->wait_for("acks", ids.size()));
  ASSERT_TRUE(eventually([&] { return one("SELECT COUNT(*) FROM feishu_messages") == "30"; }, 20s));
  EXPECT_EQ(server_->signal_and_wait(SIGKILL, 20s), std::optional<int>(128 + SIGKILL));
  EXPECT_EQ(one("SELECT COUNT(*) FROM feishu_messages WHERE processed = 0"), "30");
  EXPECT_TRUE(agent_runs().empty());
  // One more the killed server had stored long ago (past the 600 s catch-up age).
  ASSERT_TRUE(db::save_feishu_message(*db_, bot_, "om_ancient", "oc_p2p", "p2p", kOwner, std::string("user"),
                                      std::string("too old"), "text", false));
  ASSERT_TRUE(
      db_->execute("UPDATE feishu_messages SET created_at = strftime('%Y-%m-%dT%H:%M:%SZ', 'now', "
                   "'-700 seconds') WHERE message_id = 'om_ancient'"));
  ASSERT_TRUE(db::set_debounce_secs(*db_, bot_, "p2p", 1));

  start_server(2);
  ASSERT_TRUE(eventually([&] { return one("SELECT COUNT(*) FROM feishu_messages WHERE processed = 0") == "0"; }, 60s))
      << server_->output();
  ASSERT_TRUE(eventually(
      [&] {
        return one("SELECT COUNT(*) FROM execution_records WHERE status = 'running'") == "0" &&
               agent_runs().size() == std::stoul(one("SELECT COUNT(*) FROM execution_records"));
      },
      60s));
  auto runs = agent_runs();
  ASSERT_EQ(runs.size(), 1u) << server_->output();
  EXPECT_EQ(merged_texts(runs), texts);
  EXPECT_EQ(one("SELECT processed_todo_id IS NULL FROM feishu_messages WHERE message_id = 'om_ancient'"), "1");
  const std::string log = server_->output();
  EXPECT_NE(log.find("WARN zub::services::feishu_listener: [feishu:" + std::to_string(bot_) +
                     "] 1 stored message(s) the last run left unanswered are older than 600 s and not run: om_ancient"),
            std::string::npos)
      << log;

  // A second start finds nothing to run.
  EXPECT_EQ(server_->signal_and_wait(SIGKILL, 20s), std::optional<int>(128 + SIGKILL));
  start_server(3);
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(agent_runs().size(), 1u);
  EXPECT_EQ(server_->output().find("left unanswered"), std::string::npos) << server_->output();
}

// A kill -9 leaves one part's record before its agent started and another's after: the next start
// answers the first part's messages again, once, in their order, names them, and runs the second
// no more; no message gets a second reaction.
TEST_F(BotsWithALongQuietPeriod, APartWhoseAgentNeverStartedRunsOnceAtTheNextStartAndNoMessageIsMarkedTwice) {
  const std::vector<std::string> texts{"never started 1", "never started 2", "started"};
  std::vector<std::string> ids;
  for (const auto& text : texts) ids.push_back(inject(text));
  ASSERT_TRUE(fake_->wait_for("acks", ids.size()));
  // Each answered (marked, and unmarked once queued), the marks stored, then the kill.
  ASSERT_TRUE(eventually(
      [&] {
        return one("SELECT COUNT(*) FROM feishu_messages WHERE reaction_id IS NOT NULL AND reaction_removed = 1") ==
                   "3" &&
               fake_->count("reactions") == 3;
      },
      30s))
      << server_->output();
  EXPECT_EQ(server_->signal_and_wait(SIGKILL, 20s), std::optional<int>(128 + SIGKILL));
  ASSERT_EQ(one("SELECT COUNT(*) FROM feishu_messages WHERE processed = 0"), "3");

  // What a kill leaves when the batch had been split in two parts: each part's record is stored
  // with its messages marked; the second part's agent was spawned (its pid written), the first's
  // not yet.
  auto part = [&](std::vector<std::string> message_ids) {
    std::vector<AnsweredMessage> answered;
    for (const auto& id : message_ids) answered.push_back({id, todo_});
    auto record = db::create_execution_record(*db_, todo_, "claude -p x", "claudecode", "default_response",
                                              "task-" + message_ids.front(), std::nullopt, std::nullopt, answered);
    EXPECT_TRUE(record);
    return record.value_or(0);
  };
  const std::int64_t never = part({ids[0], ids[1]});
  const std::int64_t started = part({ids[2]});
  ASSERT_TRUE(db::update_execution_record_pid(*db_, started, 999999));
  // A polled message of a group chat, in a part of its own that never started either.
  db::HistoryMessageInput polled{bot_,   "om_polled",    "oc_group",          "group",
                                 "ou_b", std::nullopt,   std::string("user"), std::string(R"({"text":"polled"})"),
                                 "text", utc_timestamp()};
  ASSERT_TRUE(db::save_feishu_history_message(*db_, polled));
  const std::int64_t never_polled = part({"om_polled"});
  ASSERT_TRUE(db::set_debounce_secs(*db_, bot_, "p2p", 1));
  ASSERT_TRUE(db::set_debounce_secs(*db_, bot_, "group", 1));

  start_server(2);
  ASSERT_TRUE(eventually(
      [&] {
        return one("SELECT COUNT(*) FROM feishu_messages WHERE processed = 0") == "0" &&
               one("SELECT COUNT(*) FROM execution_records WHERE status = 'running'") == "0" && !agent_runs().empty();
      },
      60s))
      << server_->output();
  ASSERT_TRUE(eventually([&] { return agent_runs().size() >= 2; }, 30s)) << server_->output();
  std::this_thread::sleep_for(2s);  // nothing more runs
  auto runs = agent_runs();
  ASSERT_EQ(runs.size(), 2u) << server_->output();
  // One run per chat, in no set order.
  std::vector<std::vector<std::string>> per_run;
  for (const auto& r : runs) per_run.push_back(merged_texts({r}));
  std::sort(per_run.begin(), per_run.end());
  EXPECT_EQ(per_run, (std::vector<std::vector<std::string>>{{texts[0], texts[1]}, {"polled"}}));
  // Both records that were left are failed as crashed; the messages of the first are answered by
  // the new run, the second's keep theirs.
  const std::string crashed = "failed|程序崩溃，任务被中断";
  EXPECT_EQ(one("SELECT status || '|' || result FROM execution_records WHERE id = " + std::to_string(never)), crashed);
  EXPECT_EQ(one("SELECT status || '|' || result FROM execution_records WHERE id = " + std::to_string(started)),
            crashed);
  EXPECT_EQ(one("SELECT status || '|' || result FROM execution_records WHERE id = " + std::to_string(never_polled)),
            crashed);
  const std::string again = one("SELECT execution_record_id FROM feishu_messages WHERE message_id = '" + ids[0] + "'");
  EXPECT_GT(std::stoll(again), never_polled);
  EXPECT_EQ(
      rows("SELECT message_id || '|' || execution_record_id FROM feishu_messages ORDER BY id"),
      (std::vector<std::string>{ids[0] + "|" + again, ids[1] + "|" + again, ids[2] + "|" + std::to_string(started),
                                "om_polled|" + one("SELECT MAX(id) FROM execution_records WHERE id <> " + again)}));
  const std::string log = server_->output();
  EXPECT_NE(log.find("WARN zub::services::feishu_listener: [feishu:" + std::to_string(bot_) + "] execution record " +
                     std::to_string(never) +
                     " ended with the last process before its agent started: its 2 message(s) in chat oc_p2p are "
                     "answered again: " +
                     ids[0] + ", " + ids[1] + "\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("] execution record " + std::to_string(never_polled) +
                     " ended with the last process before its agent started: its 1 polled message(s) in chat oc_group "
                     "are run again: om_polled\n"),
            std::string::npos)
      << log;

  // No message was marked twice, and no removal was made twice.
  EXPECT_EQ(fake_->count("reactions"), 3u) << log;
  for (const auto& r : fake_->log("reaction_deletes")) EXPECT_EQ(r["known"], true) << r.dump();

  // A start after that runs nothing again.
  EXPECT_EQ(server_->signal_and_wait(SIGKILL, 20s), std::optional<int>(128 + SIGKILL));
  start_server(3);
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(agent_runs().size(), 2u);
  EXPECT_EQ(server_->output().find("again"), std::string::npos) << server_->output();
}

// A stop that cannot store the acknowledged messages (another process holds the database's write
// lock throughout) names each of them in an ERROR line and exits with status 1 once its bound has
// passed.
TEST_F(BotsWithALongQuietPeriod, MessagesThatCannotBeStoredAreNamedAndTheStopExitsWithStatusOne) {
  sqlite3* lock = nullptr;
  ASSERT_EQ(sqlite3_open((home_.path / ".zub" / "data.db").c_str(), &lock), SQLITE_OK);
  sqlite3_busy_timeout(lock, 5000);
  ASSERT_EQ(sqlite3_exec(lock, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  std::vector<std::string> sent;
  for (int i = 1; i <= 10; ++i) sent.push_back(inject("locked out " + std::to_string(i)));
  ASSERT_TRUE(fake_->wait_for("acks", sent.size()));

  const auto before = std::chrono::steady_clock::now();
  const std::optional<int> status = server_->signal_and_wait(SIGTERM, 45s);
  const auto took = std::chrono::steady_clock::now() - before;
  sqlite3_exec(lock, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(lock);

  const std::string log = server_->output();
  EXPECT_EQ(status, std::optional<int>(1)) << log;
  EXPECT_LT(took, 35s);
  for (const auto& id : sent) {
    const bool named =
        log.find("failed to store message " + id + ",") != std::string::npos ||
        log.find("message " + id + " was acknowledged to the platform but is not stored") != std::string::npos;
    EXPECT_TRUE(named) << id << "\n" << log;
  }
  EXPECT_NE(log.find("chat message(s) acknowledged to the platform were not stored"), std::string::npos) << log;
  EXPECT_EQ(one("SELECT COUNT(*) FROM feishu_messages"), "0");
}

// A second signal while the acknowledged messages cannot be stored (another process holds the
// database's write lock) ends the stop at once with status 1, saying that they may be lost.
TEST_F(BotsWithALongQuietPeriod, ASecondSignalBeforeTheAcknowledgedMessagesAreStoredExitsOne) {
  sqlite3* lock = nullptr;
  ASSERT_EQ(sqlite3_open((home_.path / ".zub" / "data.db").c_str(), &lock), SQLITE_OK);
  sqlite3_busy_timeout(lock, 5000);
  ASSERT_EQ(sqlite3_exec(lock, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  for (int i = 1; i <= 3; ++i) inject("locked out " + std::to_string(i));
  ASSERT_TRUE(fake_->wait_for("acks", 3));
  ::kill(server_->pid(), SIGTERM);
  const std::optional<int> status = server_->signal_and_wait(SIGINT, 20s);
  sqlite3_exec(lock, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(lock);
  const std::string log = server_->output();
  EXPECT_EQ(status, std::optional<int>(1)) << log;
  EXPECT_NE(log.find("3 chat message(s) acknowledged to the platform or polled may not be stored"), std::string::npos)
      << log;
}

// The same server idle (its bot connected, every message stored and answered): two signals back
// to back (a closed terminal, then a Ctrl-C) exit 0.
TEST_F(BotsWithALongQuietPeriod, TwoSignalsBackToBackWithEveryMessageStoredExitZero) {
  inject("stored in time");
  ASSERT_TRUE(fake_->wait_for("acks", 1));
  ASSERT_TRUE(eventually([&] { return one("SELECT COUNT(*) FROM feishu_messages") == "1"; }));
  ::kill(server_->pid(), SIGHUP);
  const std::optional<int> status = server_->signal_and_wait(SIGINT, 20s);
  EXPECT_EQ(status, std::optional<int>(0)) << server_->output();
}

// One bot on each domain, the Feishu one listed first and slow to start (its bot information
// comes late), so the chat-history poller's first round runs before the Lark bot is started.
TEST(BotsOnTwoDomains, EveryRequestOfABotGoesToItsOwnDomainAcrossARestart) {
  test::TempDir home{"zub-bots-domains"};
  fs::create_directories(home.path / "feishu");
  fs::create_directories(home.path / "lark");
  test::FakePlatform feishu(home.path / "feishu"), lark(home.path / "lark");
  ASSERT_TRUE(feishu.ready() && lark.ready());
  feishu.add_app("cli_f", "sec_f");
  lark.add_app("cli_l", "sec_l");
  feishu.post("/_fake/bot", {{"app_id", "cli_f"}, {"open_id", "ou_f"}});
  lark.post("/_fake/bot", {{"app_id", "cli_l"}, {"open_id", "ou_l"}});
  feishu.set("slow_path", "/open-apis/bot/v3/info");
  feishu.set("slow_ms", "1500");

  const fs::path data = home.path / ".zub";
  fs::create_directories(data);
  {
    auto db = db::Database::open((data / "data.db").string());
    ASSERT_TRUE(db) << db.error().to_string();
    SecretKeyring keyring((data / "secret.key").string());  // the server's key file
    auto l = db::create_agent_bot(**db, keyring, "feishu", "L", "cli_l", "sec_l", std::nullopt, std::string("lark"));
    auto f = db::create_agent_bot(**db, keyring, "feishu", "F", "cli_f", "sec_f", std::nullopt, std::string("feishu"));
    ASSERT_TRUE(f && l);
    auto listed = db::get_agent_bots(**db, keyring);  // the order the server starts them in
    ASSERT_TRUE(listed && listed->size() == 2);
    ASSERT_EQ(listed->front().id, *f);
    ASSERT_TRUE(db::create_feishu_history_chat(**db, *f, "oc_f", std::nullopt));
    ASSERT_TRUE(db::create_feishu_history_chat(**db, *l, "oc_l", std::nullopt));
  }
  test::Env env = test::env_with_home(home.path);
  env["ZUB_FEISHU_BASE_URL"] = feishu.base_url();
  env["ZUB_LARK_BASE_URL"] = lark.base_url();
  env["NO_PROXY"] = "127.0.0.1,localhost";

  auto history_polls = [](const test::FakePlatform& fake) {
    std::vector<std::string> out;
    for (const auto& r : fake.log("requests")) {
      const std::string target = r["target"];
      if (target.starts_with("/open-apis/im/v1/messages?")) out.push_back(target);
    }
    return out;
  };
  for (std::size_t run = 1; run <= 2; ++run) {
    test::LiveServer server(home.path, env);
    ASSERT_TRUE(server.ready()) << server.output();
    ASSERT_TRUE(eventually([&] { return feishu.open_connections() == 1 && lark.open_connections() == 1; }, 30s))
        << server.output();
    ASSERT_TRUE(
        eventually([&] { return history_polls(feishu).size() >= run && history_polls(lark).size() >= run; }, 30s))
        << "token requests at the Feishu domain: " << feishu.log("tokens").dump();
  }

  // Tokens, endpoints and history polls: each bot's at its own domain only.
  for (const auto& [fake, app, chat] : {std::tuple{&feishu, "cli_f", "oc_f"}, std::tuple{&lark, "cli_l", "oc_l"}}) {
    ASSERT_GE(fake->count("tokens"), 2u) << app;
    for (const auto& t : fake->log("tokens")) EXPECT_EQ(t["app_id"], app) << t.dump();
    ASSERT_GE(fake->count("endpoints"), 2u) << app;
    for (const auto& e : fake->log("endpoints")) EXPECT_EQ(e["app_id"], app) << e.dump();
    for (const auto& target : history_polls(*fake))
      EXPECT_NE(target.find(std::string("container_id=") + chat), std::string::npos) << target;
  }
}

// A bot started again (its settings changed) again and again while a split batch of many parts
// starts, and more messages in the same chat meanwhile: the chat's next batch starts after the
// first one's last part, so the records of the two never interleave, and every message runs once.
// After the restarts the bot answers on its own three threads, its answering among them.
TEST_F(BotsEndToEnd, RestartsDuringASplitBatchKeepTheChatsBatchesInOrder) {
  constexpr int kParts = 200;
  std::vector<std::string> texts;
  for (int i = 0; i < kParts; ++i) {
    texts.push_back("part " + std::to_string(i) + ":" + std::string(60 * 1024, static_cast<char>('a' + i % 26)));
    inject(texts.back());
  }
  ASSERT_TRUE(fake_->wait_for("acks", kParts));
  // Restart after restart from the batch's last message on, across the moment it falls due; the
  // later messages come once it has fallen due, its parts still starting, and the restarts end.
  auto starts = [&] {
    const std::string out = server_->out();
    std::size_t n = 0;
    for (auto at = out.find("feishu listener started for bot"); at != std::string::npos;
         at = out.find("feishu listener started for bot", at + 1))
      ++n;
    return n;
  };
  bool later_sent = false;
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < until) {
    const std::size_t before = starts();
    const int connections = fake_->get("/_fake/connections").value("total", 0);
    restart_bot();
    // The restart returns at once; the new connection opens once the old one has ended.
    ASSERT_TRUE(eventually(
        [&] {
          return starts() > before && fake_->get("/_fake/connections").value("total", 0) > connections &&
                 fake_->open_connections() == 1;
        },
        20s))
        << server_->output();
    if (!later_sent && server_->out().find("batch split into") != std::string::npos) {
      later_sent = true;
      for (int i = 0; i < 5; ++i) {
        texts.push_back("later " + std::to_string(i));
        inject(texts.back());
      }
      ASSERT_TRUE(fake_->wait_for("acks", texts.size()));
      break;
    }
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(later_sent) << server_->output();
  ASSERT_TRUE(eventually(
      [&] { return one("SELECT COUNT(*) FROM feishu_messages WHERE processed = 1") == std::to_string(texts.size()); },
      60s))
      << server_->output();
  // The records, in the order of the messages they answer: never back to an earlier one, so the
  // later batch started after the first one's last part and no two batches interleave.
  const auto records = rows("SELECT COALESCE(execution_record_id, 0) FROM feishu_messages ORDER BY id");
  ASSERT_EQ(records.size(), texts.size());
  for (std::size_t i = 1; i < records.size(); ++i)
    ASSERT_LE(std::stoll(records[i - 1]), std::stoll(records[i])) << "message " << i << " of " << records.size();
  ASSERT_TRUE(
      eventually([&] { return one("SELECT COUNT(*) FROM execution_records WHERE status = 'running'") == "0"; }, 60s));
  EXPECT_EQ(merged_texts(agent_runs()).size(), texts.size());

  // Every restart done, the bot answers on its three threads.
  ASSERT_TRUE(eventually([&] { return server_->out().find("started for bot") != std::string::npos; }, 10s));
  std::vector<std::string> threads;
  const bool three = eventually(
      [&] {
        threads = bot_threads_kept(server_->pid());
        std::sort(threads.begin(), threads.end(), [](const std::string& a, const std::string& b) {
          return a.substr(a.find(' ')) < b.substr(b.find(' '));
        });
        std::vector<std::string> names;
        for (const auto& t : threads) names.push_back(t.substr(t.find(' ') + 1));
        return names == std::vector<std::string>{"bot-answer", "bot-conn", "bot-recv"};
      },
      20s);
  std::string seen;
  for (const auto& t : threads) seen += t + "; ";
  EXPECT_TRUE(three) << seen;
}

// The bound of running executions is lower than a batch's parts.
class BotsWithARunningBound : public BotsEndToEnd {
 protected:
  std::string extra_config() const override { return "max_running_executions: 2\n"; }
};

// A batch split into more parts than may run at once runs whole, in order: the parts beyond the
// bound wait for room instead of failing, and each message runs once.
TEST_F(BotsWithARunningBound, ABatchLargerThanTheRunningBoundRunsWhole) {
  constexpr int kParts = 8;
  std::vector<std::string> texts;
  for (int i = 0; i < kParts; ++i) {
    texts.push_back("part " + std::to_string(i) + ":" + std::string(60 * 1024, static_cast<char>('a' + i)));
    inject(texts.back());
  }
  ASSERT_TRUE(fake_->wait_for("acks", kParts));
  ASSERT_TRUE(eventually(
      [&] {
        return one("SELECT COUNT(*) FROM feishu_messages WHERE processed = 1") == std::to_string(kParts) &&
               one("SELECT COUNT(*) FROM execution_records WHERE status = 'running'") == "0";
      },
      90s))
      << server_->output();
  EXPECT_EQ(one("SELECT COUNT(*) FROM execution_records"), std::to_string(kParts));
  EXPECT_EQ(one("SELECT COUNT(*) FROM execution_records WHERE status <> 'success'"), "0") << server_->output();
  auto got = merged_texts(agent_runs());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, texts);
  // Records in the parts' order.
  const auto records = rows("SELECT execution_record_id FROM feishu_messages ORDER BY id");
  for (std::size_t i = 1; i < records.size(); ++i) EXPECT_LT(std::stoll(records[i - 1]), std::stoll(records[i]));
  EXPECT_EQ(server_->output().find("Too many running executions"), std::string::npos) << server_->output();
}

// The platform never answers a text sent to a chat.
class BotsWithHangingReplies : public BotsEndToEnd {
 protected:
  void before_server_start() override {
    fake_->set("slow_path", "/open-apis/im/v1/messages");
    fake_->set("slow_ms", "600000");
  }
};

// A command's reply that the platform never answers holds nothing of the bot's answering: the
// message after it runs in its batch as usual.
TEST_F(BotsWithHangingReplies, ASethomeReplyLeftHangingStopsNoBatch) {
  inject("/sethome");
  ASSERT_TRUE(eventually([&] { return one("SELECT COUNT(*) FROM feishu_homes") == "1"; }, 20s)) << server_->output();
  inject("hello");
  ASSERT_TRUE(eventually([&] { return agent_runs().size() == 1; }, 20s)) << server_->output();
  EXPECT_EQ(merged_texts(agent_runs()), std::vector<std::string>{"hello"});
}

}  // namespace zub::bots_e2e_test
