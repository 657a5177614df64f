// A bot end to end in one process: the fake open platform as the long connection and REST API,
// the listener, the debounce on the runtime's timers, the real engine with the fake agent as
// "claude", and a bot row created through the data operations.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "adapters/executor_registry.hpp"
#include "common/runtime.hpp"
#include "db/agent_bot.hpp"
#include "db/database.hpp"
#include "support/db_test_support.hpp"
#include "db/feishu_message.hpp"
#include "db/feishu_push_target.hpp"
#include "db/todo.hpp"
#include "engine/task_manager.hpp"
#include "http/https_client.hpp"
#include "support/feishu_fake_platform.hpp"
#include "bots/bot_loops.hpp"
#include "bots/feishu_listener.hpp"

namespace zub::feishu_listener_test {

namespace fs = std::filesystem;
using test::eventually;

// A message-received event of the fake's shape with a chosen message id.
std::string event_payload(const std::string& message_id, const std::string& text, const std::string& sender) {
  nlohmann::json message{{"message_id", message_id},
                         {"create_time", "1714550400000"},
                         {"update_time", "1714550400000"},
                         {"chat_id", "oc_p2p"},
                         {"chat_type", "p2p"},
                         {"message_type", "text"},
                         {"content", nlohmann::json{{"text", text}}.dump()}};
  nlohmann::json event{
      {"schema", "2.0"},
      {"header", {{"event_type", "im.message.receive_v1"}, {"app_id", "cli_a"}}},
      {"event", {{"sender", {{"sender_id", {{"open_id", sender}}}, {"sender_type", "user"}}}, {"message", message}}}};
  return event.dump();
}

class FeishuListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);
    fake_ = std::make_unique<test::FakePlatform>(dir_.path);
    ASSERT_TRUE(fake_->ready());
    fake_->add_app("cli_a", "sec_a");

    fs::create_directories(dir_.path / "bin");
    fs::create_symlink(fs::path(ZUB_FAKES_DIR) / "fake_agent", dir_.path / "bin" / "claude");
    ::setenv("ZUB_FAKE_RECORD", dir_.file("record.jsonl").c_str(), 1);

    db_ = db_test::open_test_database(dir_);
    ASSERT_TRUE(db_);
    auto bot =
        db::create_agent_bot(*db_, *keyring_, "feishu", "Bot", "cli_a", "sec_a", std::string("ou_bot"), std::nullopt);
    ASSERT_TRUE(bot);
    bot_ = *bot;
    ASSERT_TRUE(db::add_group_whitelist(*db_, bot_, "ou_owner", std::nullopt));
    ASSERT_TRUE(db::set_debounce_secs(*db_, bot_, "p2p", 1));
    auto todo = db::create_todo(*db_, "Echo", "Reply to: {{content}}");
    ASSERT_TRUE(todo);
    todo_ = *todo;
    config_.default_response_todo_id = todo_;

    ASSERT_TRUE(registry_->register_by_name("claude_code", (dir_.path / "bin" / "claude").string()));
    auto engine = std::make_shared<const Engine>(
        Services{db_, registry_, make_event_channel(), std::make_shared<TaskManager>(), runtime_});
    auto debounce = MessageDebounce::create(db_, engine, loops_);
    FeishuListener::Options options;
    options.base_url = fake_->base_url();
    options.reconnect.unit = std::chrono::milliseconds(20);
    listener_ = FeishuListener::create(
        db_, keyring_, [this](const std::function<void(const Config&)>& f) { f(config_); }, debounce, loops_, options);
  }
  void TearDown() override {
    if (listener_) listener_->shutdown();
    runtime_.reset();
    ::unsetenv("ZUB_FAKE_RECORD");
  }

  std::vector<std::string> rows(const std::string& sql) { return db_test::RawDb(dir_.file("data.db")).rows(sql); }
  std::size_t agent_runs() {
    std::ifstream in(dir_.file("record.jsonl"));
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }

  db_test::TempDir dir_;
  std::shared_ptr<SecretKeyring> keyring_ = db_test::test_keyring(dir_);
  std::unique_ptr<test::FakePlatform> fake_;
  std::shared_ptr<db::Database> db_;
  std::int64_t bot_ = 0;
  std::int64_t todo_ = 0;
  Config config_;
  std::shared_ptr<ExecutorRegistry> registry_ = std::make_shared<ExecutorRegistry>();
  std::shared_ptr<Runtime> runtime_ = std::make_shared<Runtime>(2, 4);
  std::shared_ptr<BotLoops> loops_ = std::make_shared<BotLoops>();
  std::shared_ptr<FeishuListener> listener_;
};

TEST_F(FeishuListenerTest, MessagesRunTheDefaultTodoOnceAndStrangersRunNothing) {
  listener_->start_enabled_bots();
  ASSERT_TRUE(eventually([&] { return fake_->open_connections() == 1; }));
  EXPECT_TRUE(listener_->has_bot(bot_));
  EXPECT_EQ(listener_->base_url(bot_), fake_->base_url());
  EXPECT_TRUE(listener_->get_tenant_token(bot_));
  EXPECT_FALSE(listener_->base_url(bot_ + 1));

  // "a" delivered twice and "b": one run with the merged text.
  const std::string twice = event_payload("om_twice", "a", "ou_owner");
  fake_->post("/_fake/events", {{"app_id", "cli_a"}, {"payload", twice}});
  fake_->post("/_fake/events", {{"app_id", "cli_a"}, {"payload", twice}});
  fake_->post("/_fake/events", {{"app_id", "cli_a"}, {"text", "b"}, {"sender_open_id", "ou_owner"}});
  // A sender missing from the whitelist: stored, nothing runs, and it is handled for good.
  fake_->post("/_fake/events", {{"app_id", "cli_a"}, {"payload", event_payload("om_stranger", "c", "ou_stranger")}});

  ASSERT_TRUE(eventually(
      [&] {
        return rows("SELECT COUNT(*) FROM execution_records WHERE status = 'success'") == std::vector<std::string>{"1"};
      },
      std::chrono::seconds(30)));
  EXPECT_EQ(rows("SELECT trigger_type FROM execution_records"), std::vector<std::string>{"default_response"});
  EXPECT_EQ(agent_runs(), 1u);
  std::ifstream in(dir_.file("record.jsonl"));
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(nlohmann::json::parse(line)["argv"].back(), "Reply to: a\n---\nb");
  EXPECT_EQ(rows("SELECT message_id, processed FROM feishu_messages ORDER BY id"),
            (std::vector<std::string>{"om_twice|1",
                                      rows("SELECT message_id FROM feishu_messages WHERE content = 'b'")[0] + "|1",
                                      "om_stranger|1"}));
}

TEST_F(FeishuListenerTest, SethomeStoresTheTargetAndARestartKeepsOneConnection) {
  listener_->start_enabled_bots();
  ASSERT_TRUE(eventually([&] { return fake_->open_connections() == 1; }));
  fake_->post("/_fake/events", {{"app_id", "cli_a"}, {"text", "/sethome"}, {"sender_open_id", "ou_owner"}});
  // The command writes the home, then the push target.
  ASSERT_TRUE(eventually([&] {
    return rows("SELECT p2p_receive_id, receive_id_type FROM feishu_push_targets") ==
           std::vector<std::string>{"ou_owner|open_id"};
  }));
  EXPECT_EQ(rows("SELECT COUNT(*) FROM feishu_homes"), std::vector<std::string>{"1"});

  // Settings changed: the bot is started again, without waiting; the old connection goes first.
  ASSERT_TRUE(db::update_agent_bot_config(*db_, *keyring_, bot_, R"({"dm_enabled":false})"));
  auto bot = db::get_agent_bot(*db_, *keyring_, bot_);
  ASSERT_TRUE(bot && *bot);
  testing::internal::CaptureStdout();
  listener_->start_bot(**bot);
  const bool reconnected =
      eventually([&] { return fake_->get("/_fake/connections").value("total", 0) == 2; }, std::chrono::seconds(20));
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(reconnected) << out;
  // A stop asked for is no error.
  EXPECT_NE(out.find("INFO zub::services::feishu_listener: [feishu:" + std::to_string(bot_) +
                     "] listen() ended: WebSocket: listener stopped"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("ERROR"), std::string::npos) << out;
  ASSERT_TRUE(eventually([&] { return fake_->get("/_fake/connections").value("total", 0) == 2; }));
  EXPECT_EQ(fake_->open_connections(), 1u);
  // The new connection came up only after the old one was gone.
  auto connections = fake_->log("connections");
  ASSERT_EQ(connections.size(), 2u);
  EXPECT_EQ(connections[1]["open_before"], 0);
  EXPECT_EQ(fake_->count("disconnections"), 1u);
  // The new switches hold: a private message is stored but runs nothing.
  fake_->post("/_fake/events", {{"app_id", "cli_a"}, {"text", "after"}, {"sender_open_id", "ou_owner"}});
  ASSERT_TRUE(eventually([&] {
    return rows("SELECT COUNT(*) FROM feishu_messages WHERE content = 'after'") == std::vector<std::string>{"1"};
  }));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(agent_runs(), 0u);
}

// Two bots on one platform, only the first one's reactions hanging: the second bot's messages
// are all marked at once, and the first bot's messages are answered all the same.
TEST_F(FeishuListenerTest, OneBotsHangingReactionsNeverHoldUpAnothers) {
  fake_->add_app("cli_b", "sec_b");
  auto second =
      db::create_agent_bot(*db_, *keyring_, "feishu", "Bot B", "cli_b", "sec_b", std::string("ou_bot_b"), std::nullopt);
  ASSERT_TRUE(second);
  ASSERT_TRUE(db::add_group_whitelist(*db_, *second, "ou_owner", std::nullopt));
  fake_->set("reaction", "hang");
  fake_->set("reaction_hang_app", "cli_a");
  listener_->start_enabled_bots();
  ASSERT_TRUE(eventually([&] { return fake_->open_connections() == 2; }));

  testing::internal::CaptureStdout();
  fake_->post("/_fake/events", {{"app_id", "cli_a"}, {"payload", event_payload("om_b1_0", "x", "ou_owner")}});
  ASSERT_TRUE(fake_->wait_for("reaction_hangs", 1));
  const auto sent = std::chrono::steady_clock::now();
  for (int i = 0; i < 6; ++i) {
    fake_->post("/_fake/events",
                {{"app_id", "cli_b"}, {"payload", event_payload("om_b2_" + std::to_string(i), "y", "ou_owner")}});
    fake_->post("/_fake/events",
                {{"app_id", "cli_a"}, {"payload", event_payload("om_b1_" + std::to_string(i + 1), "x", "ou_owner")}});
  }
  auto reacted = [&](const std::string& app) {
    std::size_t n = 0;
    for (const auto& r : fake_->log("reactions")) n += r["app_id"] == app;
    return n;
  };
  const bool all_marked = eventually([&] { return reacted("cli_b") == 6; }, std::chrono::seconds(20));
  const auto took = std::chrono::steady_clock::now() - sent;
  // Every message is stored at once and answered (and run) without waiting for its reaction:
  // the first bot's too, while its first reaction hangs.
  const bool answered = eventually(
      [&] {
        return rows("SELECT COUNT(*) FROM feishu_messages WHERE message_id LIKE 'om_b1_%' AND processed = 1") ==
               std::vector<std::string>{"7"};
      },
      std::chrono::seconds(20));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(all_marked) << out;
  EXPECT_TRUE(answered);
  EXPECT_LT(took, std::chrono::seconds(12));
  EXPECT_EQ(reacted("cli_a"), 0u);
  EXPECT_EQ(fake_->count("reaction_hangs"), 1u);  // the first bot's later reactions wait behind it, unsent
  EXPECT_EQ(out.find("not answered within"), std::string::npos) << out;
}

// Two bots, the later one's token request answered only after 6 s: both connect at once (the
// slow one while its token request still waits); the other stores and runs its message meanwhile,
// and the slow one stores and answers its message once its token comes.
TEST_F(FeishuListenerTest, ABotWhoseTokenRequestHangsConnectsAtOnceAndAnswersOnceItsTokenComes) {
  fake_->add_app("cli_b", "sec_b");
  auto slow =
      db::create_agent_bot(*db_, *keyring_, "feishu", "Bot B", "cli_b", "sec_b", std::string("ou_bot_b"), std::nullopt);
  ASSERT_TRUE(slow);
  ASSERT_TRUE(db::add_group_whitelist(*db_, *slow, "ou_owner", std::nullopt));
  ASSERT_TRUE(db::set_debounce_secs(*db_, *slow, "p2p", 1));
  fake_->set("slow_path", "/open-apis/auth/v3/tenant_access_token/internal");
  fake_->set("slow_app", "cli_b");
  fake_->set("slow_ms", "6000");
  listener_->start_enabled_bots();
  auto app_entries = [&](const std::string& kind, const std::string& app) {
    std::size_t n = 0;
    for (const auto& c : fake_->log(kind)) n += c["app_id"] == app;
    return n;
  };
  ASSERT_TRUE(eventually([&] { return app_entries("connections", "cli_b") == 1; }, std::chrono::seconds(20)));
  // Connected while its token request still waits (the fake notes a token request as it answers).
  EXPECT_EQ(app_entries("tokens", "cli_b"), 0u);
  fake_->post("/_fake/events", {{"app_id", "cli_b"}, {"payload", event_payload("om_slow", "late", "ou_owner")}});
  // Stored as it comes, while the token (and so the bot's own open id) is still awaited.
  ASSERT_TRUE(eventually(
      [&] {
        return rows("SELECT processed FROM feishu_messages WHERE message_id = 'om_slow'") ==
               std::vector<std::string>{"0"};
      },
      std::chrono::seconds(20)));
  EXPECT_EQ(app_entries("tokens", "cli_b"), 0u);
  ASSERT_TRUE(eventually([&] { return app_entries("connections", "cli_a") == 1; }, std::chrono::seconds(20)));
  fake_->post("/_fake/events", {{"app_id", "cli_a"}, {"payload", event_payload("om_quick", "quick", "ou_owner")}});
  ASSERT_TRUE(eventually(
      [&] {
        return rows("SELECT processed FROM feishu_messages WHERE message_id = 'om_quick'") ==
               std::vector<std::string>{"1"};
      },
      std::chrono::seconds(30)));
  // The slow bot's message: stored, reacted to and run once its token has come.
  ASSERT_TRUE(eventually(
      [&] {
        return rows("SELECT processed FROM feishu_messages WHERE message_id = 'om_slow'") ==
               std::vector<std::string>{"1"};
      },
      std::chrono::seconds(40)));
  EXPECT_GE(app_entries("tokens", "cli_b"), 1u);
  EXPECT_EQ(app_entries("reactions", "cli_b"), 1u);
  EXPECT_EQ(rows("SELECT COUNT(*) FROM execution_records"), std::vector<std::string>{"2"});
}

// A bot whose token request never answers within its time-out is named, and connects anyway.
TEST_F(FeishuListenerTest, ABotWhoseTokenRequestFailsIsNamedAndStillConnects) {
  fake_->set("slow_path", "/open-apis/auth/v3/tenant_access_token/internal");
  fake_->set("slow_ms", "600000");
  listener_->shutdown();
  FeishuListener::Options options;
  options.base_url = fake_->base_url();
  options.reconnect.unit = std::chrono::milliseconds(20);
  http::HttpsClientOptions client;
  client.timeout = std::chrono::seconds(3);
  options.http_client = std::make_shared<const http::HttpsClient>(client);
  listener_ = FeishuListener::create(
      db_, keyring_, [this](const std::function<void(const Config&)>& f) { f(config_); }, listener_->debounce(), loops_,
      options);
  testing::internal::CaptureStdout();
  listener_->start_enabled_bots();
  const bool connected = eventually([&] { return fake_->open_connections() == 1; }, std::chrono::seconds(20));
  std::this_thread::sleep_for(std::chrono::seconds(5));  // past the token request's 3 s
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(connected) << out;
  EXPECT_NE(out.find("WARN zub::services::feishu_listener: [feishu:" + std::to_string(bot_) +
                     "] 获取 tenant_access_token 失败"),
            std::string::npos)
      << out;
}

// A burst of 2,000 messages while every reaction takes 2.5 s (the bot's reactions made one after
// another): all of them are stored at once, none waits for the answering or its reactions.
TEST_F(FeishuListenerTest, ABurstIsStoredWhileEveryReactionIsSlow) {
  fake_->set("reaction", "hang");
  fake_->set("reaction_hang_ms", "2500");
  listener_->start_enabled_bots();
  ASSERT_TRUE(eventually([&] { return fake_->open_connections() == 1; }));
  for (int i = 0; i < 2000; ++i)
    fake_->post("/_fake/events",
                {{"app_id", "cli_a"},
                 {"payload", event_payload("om_burst_" + std::to_string(i), std::string(1024, 'x'), "ou_owner")}});
  ASSERT_TRUE(fake_->wait_for("acks", 2000, std::chrono::seconds(60)));
  EXPECT_TRUE(
      eventually([&] { return rows("SELECT COUNT(*) FROM feishu_messages") == std::vector<std::string>{"2000"}; },
                 std::chrono::seconds(20)));
  // Meanwhile the answering has reached only the first few messages.
  EXPECT_LT(fake_->count("reactions"), 100u);
}

// Messages are in the table at once, while the reaction to an earlier one still hangs, and are
// answered without waiting for it.
TEST_F(FeishuListenerTest, MessagesAreStoredWhileAReactionHangs) {
  fake_->set("reaction", "hang");
  listener_->start_enabled_bots();
  ASSERT_TRUE(eventually([&] { return fake_->open_connections() == 1; }));
  fake_->post("/_fake/events", {{"app_id", "cli_a"}, {"payload", event_payload("om_first", "a", "ou_owner")}});
  ASSERT_TRUE(fake_->wait_for("reaction_hangs", 1));
  for (int i = 0; i < 5; ++i)
    fake_->post("/_fake/events",
                {{"app_id", "cli_a"}, {"payload", event_payload("om_next_" + std::to_string(i), "b", "ou_owner")}});
  ASSERT_TRUE(eventually([&] { return rows("SELECT COUNT(*) FROM feishu_messages") == std::vector<std::string>{"6"}; },
                         std::chrono::seconds(10)));
  // All stored while the first reaction still hangs (its answer, 10 minutes away, not yet come).
  EXPECT_EQ(fake_->count("reactions"), 0u);
  EXPECT_EQ(fake_->count("reaction_hangs"), 1u);
  ASSERT_TRUE(eventually(
      [&] {
        return rows("SELECT COUNT(*) FROM execution_records WHERE status = 'success'") == std::vector<std::string>{"1"};
      },
      std::chrono::seconds(30)));
  // The batch's messages are marked as it ends, which may come just after its record.
  EXPECT_TRUE(eventually(
      [&] { return rows("SELECT COUNT(*) FROM feishu_messages WHERE processed = 1") == std::vector<std::string>{"6"}; },
      std::chrono::seconds(10)));
}

TEST_F(FeishuListenerTest, WrongKeyFileStartsNoBot) {
  { std::ofstream(dir_.file("secret.key"), std::ios::binary | std::ios::trunc) << std::string(32, 'w'); }
  keyring_->set_key_file(dir_.file("secret.key"));
  listener_->start_enabled_bots();
  EXPECT_FALSE(listener_->has_bot(bot_));
  EXPECT_EQ(fake_->get("/_fake/connections").value("total", 0), 0);
}

}  // namespace zub::feishu_listener_test
