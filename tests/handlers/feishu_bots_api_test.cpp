// The chat-bot API end to end: the real server under a temporary HOME with the open-platform and
// accounts URLs pointing at the fake open platform and the fake agent first on PATH as "claude".
// Registration, administration, whitelist, push settings and history routes answer as the web UI
// expects; then a registered bot, after a restart, runs messages from its long connection and
// from a polled chat history and pushes the execution's texts into its chat.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "support/feishu_fake_platform.hpp"
#include "support/http_client.hpp"
#include "support/json_lines.hpp"
#include "support/server_process.hpp"
#include "support/temp_dir.hpp"

namespace zub::feishu_bots_api_test {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;
using test::eventually;

// One HTTP answer in three views. `json` stays null when the body isn't JSON, so tests of
// plain-text errors compare `body` and the others index into `json`.
struct Reply {
  int status = 0;
  std::string body;
  Json json;
};

// Each test gets a fresh HOME, fake platform and server, so row ids start at 1 and expectations
// such as `bot_id` 1 or whitelist id 2 hold whatever the test order.
class FeishuBotsApi : public ::testing::Test {
 protected:
  // A registration poll waits out the platform's intervals (6 s and more after a slow_down).
  static constexpr std::chrono::milliseconds kPollBound{60000};

  // The order matters: the fake must be up before its base URL goes into `env_`, and `env_` must
  // be complete before `start_server`, which hands it to the server process.
  void SetUp() override {
    fake_ = std::make_unique<test::FakePlatform>(home_.path);
    ASSERT_TRUE(fake_->ready());
    const fs::path bin = home_.path / "bin";
    fs::create_directories(bin);
    fs::create_symlink(fs::path(ZUB_FAKES_DIR) / "fake_agent", bin / "claude");
    env_ = test::env_with_home(home_.path);
    // The bin directory goes first, so a lookup of "claude" finds the fake agent even on a machine
    // with a real one installed. The rest of PATH is kept for other tools.
    env_["PATH"] = bin.string() + ":" + env_["PATH"];
    env_["ZUB_FAKE_RECORD"] = (home_.path / "fake-runs.jsonl").string();
    env_["ZUB_FEISHU_BASE_URL"] = fake_->base_url();
    env_["ZUB_FEISHU_ACCOUNTS_URL"] = fake_->base_url();
    // The fake platform listens on loopback; without this, a proxy set in the developer's or CI
    // environment could swallow the server's calls to it.
    env_["NO_PROXY"] = "127.0.0.1,localhost";
    start_server();
  }
  // The server goes first, while the fake platform and the HOME directory it works with still
  // exist.
  void TearDown() override { server_.reset(); }

  // Also serves as a restart: the old server is released before the new one is built, so two never
  // share one HOME and database. The same `env_` and files carry over, so registered bots and
  // settings survive.
  void start_server() {
    server_.reset();
    server_ = std::make_unique<test::LiveServer>(home_.path, env_);
    // A failed ASSERT here returns from this helper alone, not from the test that called it; the
    // streamed server output says why startup failed.
    ASSERT_TRUE(server_->ready()) << server_->output();
  }

  // `timeout` only ends a hang: kPollBound for the registration polls.
  Reply call(std::string_view method, std::string_view target, std::optional<std::string> body = std::nullopt,
             test::HeaderList headers = {}, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    // The JSON content type is added just when the caller gives no headers. A test that passes its
    // own list must name Content-Type itself, as the cross-origin case does, and the 415 case
    // relies on its text/plain being left alone.
    if (body && headers.empty()) headers.emplace_back("Content-Type", "application/json");
    auto r = test::HttpClient(server_->port(), timeout).request(method, target, headers, body.value_or(""));
    Reply out{r.status, r.body, Json::parse(r.body, nullptr, false)};
    // A failed parse yields a discarded value, and indexing that would throw. As null,
    // `json["data"]["x"]` simply reads null, so an unexpected plain-text answer shows up as a
    // failed expectation.
    if (out.json.is_discarded()) out.json = Json();
    return out;
  }

  std::string one(const std::string& sql) {
    sqlite3* db = nullptr;
    std::string out = "<none>";
    if (sqlite3_open_v2((home_.path / ".zub" / "data.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      // The server may be writing at the same moment; wait up to 10 s for its lock instead of
      // failing with a busy error.
      sqlite3_busy_timeout(db, 10000);
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
        auto t = sqlite3_column_text(st, 0);
        // The text belongs to the statement and is gone after finalize, so it is copied into `out`
        // first.
        out = t ? reinterpret_cast<const char*>(t) : "NULL";
      }
      sqlite3_finalize(st);
    }
    // Runs after a failed open too, because SQLite usually hands back a handle even then. Closing
    // or finalizing a null pointer does nothing.
    sqlite3_close_v2(db);
    return out;
  }

  // init, begin and poll: the new bot's id.
  std::int64_t register_bot() {
    auto init = call("POST", "/xyz/agent-bots/feishu/init");
    EXPECT_EQ(init.body, R"({"code":0,"data":{"supported":true,"auth_methods":["client_secret"]},"message":"ok"})");
    auto begin = call("POST", "/xyz/agent-bots/feishu/begin");
    EXPECT_EQ(begin.status, 200) << begin.body;
    // Converting to a string throws if the field is missing, which ends the test here instead of
    // polling with an empty code.
    const std::string code = begin.json["data"]["device_code"];
    auto poll = call("POST", "/xyz/agent-bots/feishu/poll",
                     Json{{"device_code", code}, {"interval", 1}, {"expire_in", 30}}.dump(), {}, kPollBound);
    EXPECT_EQ(poll.status, 200) << poll.body;
    // A missing `bot_id` becomes 0, so the callers' `ASSERT_EQ(register_bot(), 1)` stops them
    // before they use a bot that doesn't exist.
    return poll.json["data"].value("bot_id", 0);
  }

  // Reads the whole record file again on each call, which is what lets `eventually` watch the
  // number of runs grow.
  std::vector<Json> agent_runs() { return test::read_json_lines(home_.path / "fake-runs.jsonl"); }

  // The texts the fake recorded as sent, in order.
  std::vector<std::string> sent_texts() {
    std::vector<std::string> out;
    // An entry without a text is kept as an empty string, so positions here match
    // `fake_->count("sent")`. The live-message step depends on that when it uses a count as its
    // start index.
    for (const auto& s : fake_->log("sent")) out.push_back(s.value("text", ""));
    return out;
  }
  // Searches everything sent since the fake started, so it can't tell a new message from an
  // earlier one with the same text.
  bool sent_contains(const std::string& needle) {
    for (const auto& t : sent_texts()) {
      if (t.find(needle) != std::string::npos) return true;
    }
    return false;
  }

  // Declared first and so destroyed last: the fake and the server both use this directory.
  test::TempDir home_{"zub-bots-api"};
  test::Env env_;
  std::unique_ptr<test::FakePlatform> fake_;
  std::unique_ptr<test::LiveServer> server_;
};

TEST_F(FeishuBotsApi, RegistrationStoresTheSecretSealedAndSeedsTheOwner) {
  EXPECT_EQ(call("GET", "/xyz/agent-bots").body, R"({"code":0,"data":[],"message":"ok"})");
  EXPECT_EQ(call("GET", "/xyz/agent-bots/feishu/push").body, R"({"code":0,"data":[],"message":"ok"})");

  auto begin = call("POST", "/xyz/agent-bots/feishu/begin");
  EXPECT_EQ(begin.body,
            R"({"code":0,"data":{"device_code":"dc_1","qr_url":"https://accounts.feishu.cn/oauth/v1/device/)"
            R"(verify?user_code=ABCD-EFGH","user_code":"ABCD-EFGH","interval":1,"expire_in":600},"message":"ok"})");
  // Must be set before the poll request, since the whole poll loop runs inside that one call to
  // the server.
  fake_->set("poll", "slow_down");
  // The waits add up to well under the 30 s of `expire_in` but can pass the 10 s default of
  // `call`, hence the longer bound.
  auto poll = call("POST", "/xyz/agent-bots/feishu/poll", R"({"device_code":"dc_1","interval":1,"expire_in":30})", {},
                   kPollBound);
  EXPECT_EQ(poll.body, R"({"code":0,"data":{"success":true,"app_id":"cli_new","app_secret":null,"domain":"feishu",)"
                       R"("open_id":"ou_owner","bot_name":"Fake Bot","bot_id":1,"error":null},"message":"ok"})");
  // Form fields in order, the device code as given; polls: slow_down, pending, success.
  auto regs = fake_->log("registrations");
  // One begin plus three polls. It is an ASSERT because the lines below index up to `regs[3]`.
  ASSERT_EQ(regs.size(), 4u);
  EXPECT_EQ(regs[0]["body"],
            "action=begin&archetype=PersonalAgent&auth_method=client_secret&request_user_info=open_id");
  EXPECT_EQ(regs[1]["body"], "action=poll&device_code=dc_1");
  EXPECT_EQ(regs[1]["content_type"], "application/x-www-form-urlencoded");
  // 1 s, then 1 + 5 s after slow_down... the slow_down came first, so the pending poll waited 6 s.
  EXPECT_GE(regs[2]["t_ms"].get<std::int64_t>() - regs[1]["t_ms"].get<std::int64_t>(), 5900);
  // The gap after the pending answer is again under 5 s, so the 5 s added for slow_down lengthens
  // one wait and doesn't stick.
  EXPECT_LT(regs[3]["t_ms"].get<std::int64_t>() - regs[2]["t_ms"].get<std::int64_t>(), 5000);

  // "enc:v1:" is exactly seven characters, hence the substr. The prefix alone wouldn't prove the
  // value is sealed, so the next query also looks for the plain secret anywhere in the column.
  EXPECT_EQ(one("SELECT substr(app_secret,1,7) FROM agent_bots"), "enc:v1:");
  EXPECT_EQ(one("SELECT count(*) FROM agent_bots WHERE app_secret LIKE '%sec_new%'"), "0");
  // The owner is the first whitelisted sender; the bot's own open id is the platform's.
  EXPECT_EQ(one("SELECT sender_open_id FROM feishu_group_whitelist WHERE bot_id = 1 ORDER BY id LIMIT 1"), "ou_owner");
  auto list = call("GET", "/xyz/agent-bots");
  ASSERT_EQ(list.json["data"].size(), 1u);
  const Json& bot = list.json["data"][0];
  EXPECT_EQ(bot["bot_open_id"], "ou_bot_cli_new");
  EXPECT_EQ(bot["config"], "{}");
  EXPECT_FALSE(bot.contains("app_secret"));
  // Searching the raw body catches the secret under any field name, and the next line does the
  // same for the server's own output.
  EXPECT_EQ(list.body.find("sec_new"), std::string::npos);
  EXPECT_EQ(server_->output().find("sec_new"), std::string::npos);
}

// Walks one server through the fake's answer modes. Each `set` replaces the mode for its route, so
// the cases run in sequence, and the one that kills the fake has to come last.
TEST_F(FeishuBotsApi, RegistrationRefusalsAndEndings) {
  fake_->set("init", "mixed");
  EXPECT_EQ(call("POST", "/xyz/agent-bots/feishu/init").body,
            R"({"code":0,"data":{"supported":true,"auth_methods":["client_secret","x"]},"message":"ok"})");
  // Comparing with false also requires the field to be present, since a null wouldn't equal false.
  fake_->set("init", "missing");
  EXPECT_EQ(call("POST", "/xyz/agent-bots/feishu/init").json["data"]["supported"], false);

  fake_->set("begin", "http");
  // The host is the right one and only the scheme differs, so this shows that plain http alone is
  // enough to refuse the link.
  auto http = call("POST", "/xyz/agent-bots/feishu/begin");
  EXPECT_EQ(http.status, 500);
  EXPECT_EQ(http.body, R"({"code":50001,"data":null,"message":"Invalid verification URI domain: )"
                       R"(http://accounts.feishu.cn/oauth/v1/device/verify?user_code=ABCD-EFGH"})");
  fake_->set("begin", "longhost");
  EXPECT_EQ(call("POST", "/xyz/agent-bots/feishu/begin").status, 500);
  fake_->set("begin", "frac");
  // This mode makes the interval 5, where the normal begin answer gives 1.
  EXPECT_EQ(call("POST", "/xyz/agent-bots/feishu/begin").json["data"]["interval"], 5);
  fake_->set("begin", "no_device_code");
  EXPECT_EQ(call("POST", "/xyz/agent-bots/feishu/begin").json["message"], "Missing device_code");

  fake_->set("poll", "access_denied");
  // A registration that ends badly is still code 0 and "ok"; a client has to read `success` and
  // `error`. The body also shows that `interval` and `expire_in` may be left out.
  EXPECT_EQ(call("POST", "/xyz/agent-bots/feishu/poll", R"({"device_code":"dc_9"})", {}, kPollBound).body,
            R"({"code":0,"data":{"success":false,"app_id":null,"app_secret":null,"domain":null,"open_id":null,)"
            R"("bot_name":null,"bot_id":null,"error":"access_denied"},"message":"ok"})");
  fake_->set("poll", "forever");
  // The platform never settles in this mode, and an `expire_in` of 0 still ends in "timeout"
  // instead of polling on.
  EXPECT_EQ(call("POST", "/xyz/agent-bots/feishu/poll", R"({"device_code":"dc_9","interval":0,"expire_in":0})", {},
                 kPollBound)
                .json["data"]["error"],
            "timeout");
  auto missing = call("POST", "/xyz/agent-bots/feishu/poll", R"({"interval":1})");
  EXPECT_EQ(missing.status, 422);
  EXPECT_EQ(
      missing.body.rfind("Failed to deserialize the JSON body into the target type: missing field `device_code`", 0),
      0u)
      << missing.body;

  // An accounts endpoint that cannot be reached: Internal, and the server still answers.
  fake_->kill();
  auto down = call("POST", "/xyz/agent-bots/feishu/init");
  EXPECT_EQ(down.status, 500);
  EXPECT_EQ(down.json["code"], 50001);
  EXPECT_EQ(call("GET", "/xyz/agent-bots").status, 200);
  // None of the refused, expired or failed attempts above left a bot behind.
  EXPECT_EQ(one("SELECT count(*) FROM agent_bots"), "0");
}

TEST_F(FeishuBotsApi, AdministrationWhitelistAndPushSettings) {
  ASSERT_EQ(register_bot(), 1);
  // Only `bot_id` is given, so the reply shows the defaults. Its `push_level` is empty, while the
  // GET further down reports "disabled": the reply to a PUT is not always what a later read
  // returns.
  auto push = call("PUT", "/xyz/agent-bots/feishu/push", R"({"bot_id":1})");
  EXPECT_EQ(push.body, R"({"code":0,"data":{"bot_id":1,"push_level":"","p2p_receive_id":"","group_chat_id":"",)"
                       R"("receive_id_type":"open_id","p2p_response_enabled":true,"group_response_enabled":true,)"
                       R"("p2p_debounce_secs":20,"group_debounce_secs":20},"message":"ok"})");
  // The string "true" is not accepted for a boolean. This is a 422 with a plain-text body, unlike
  // the JSON envelope of the handlers' own errors.
  auto wrong = call("PUT", "/xyz/agent-bots/feishu/push", R"({"bot_id":1,"p2p_response_enabled":"true"})");
  EXPECT_EQ(wrong.status, 422);
  EXPECT_EQ(wrong.body.rfind("Failed to deserialize the JSON body into the target type", 0), 0u) << wrong.body;
  EXPECT_EQ(call("GET", "/xyz/agent-bots/feishu/push").json["data"][0]["push_level"], "disabled");
  // Two edge cases ride along: a debounce of 0 is kept as 0 and not replaced by the default 20,
  // and the unknown key `x` is ignored.
  auto set = call(
      "PUT", "/xyz/agent-bots/feishu/push",
      R"({"bot_id":1,"group_chat_id":"oc_g","receive_id_type":"chat_id","push_level":"all","p2p_debounce_secs":0,"x":1})");
  EXPECT_EQ(set.json["data"]["push_level"], "all");
  EXPECT_EQ(set.json["data"]["group_chat_id"], "oc_g");
  EXPECT_EQ(set.json["data"]["p2p_debounce_secs"], 0);
  // The body may also be an array, read by position in the field order of the reply above. The
  // seventh of the nine values is `group_response_enabled`, so that is where the false lands.
  EXPECT_EQ(call("PUT", "/xyz/agent-bots/feishu/push", R"([1,null,null,null,null,null,false,null,null])")
                .json["data"]["group_response_enabled"],
            false);
  // Repeated PUTs for one bot update its single row instead of adding more.
  EXPECT_EQ(one("SELECT count(*) FROM feishu_push_targets"), "1");

  auto no_id = call("GET", "/xyz/agent-bots/feishu/group-whitelist");
  EXPECT_EQ(no_id.status, 400);
  EXPECT_EQ(no_id.body, R"({"code":40002,"data":null,"message":"bot_id required"})");
  EXPECT_EQ(call("GET", "/xyz/agent-bots/feishu/group-whitelist?bot_id=abc").json["message"], "invalid bot_id");
  // An empty `bot_id` counts as given but unreadable, so its message differs from that of an
  // absent one.
  EXPECT_EQ(call("GET", "/xyz/agent-bots/feishu/group-whitelist?bot_id=").json["message"], "invalid bot_id");
  // `%2B` decodes to a plus sign, so the value is "+1" and parses as 1. A bare plus in a query
  // would commonly be read as a space.
  auto listed = call("GET", "/xyz/agent-bots/feishu/group-whitelist?bot_id=%2B1");
  ASSERT_EQ(listed.json["data"].size(), 1u);
  EXPECT_EQ(listed.json["data"][0]["sender_open_id"], "ou_owner");
  auto added = call("POST", "/xyz/agent-bots/feishu/group-whitelist",
                    R"({"bot_id":1,"sender_open_id":"ou_a","sender_name":"A"})");
  // Id 1 went to the owner, seeded by the registration.
  EXPECT_EQ(added.json["data"]["id"], 2);
  EXPECT_EQ(added.json["data"]["sender_name"], "A");
  // Adding the same sender again is no error and changes nothing: the first entry comes back,
  // still named A.
  auto again = call("POST", "/xyz/agent-bots/feishu/group-whitelist",
                    R"({"bot_id":1,"sender_open_id":"ou_a","sender_name":"B"})");
  EXPECT_EQ(again.json["data"]["sender_name"], "A");
  EXPECT_EQ(call("DELETE", "/xyz/agent-bots/feishu/group-whitelist/2").body,
            R"({"code":0,"data":{"success":true},"message":"ok"})");

  // `config` is a string that itself holds JSON. The outer body is valid here and the inner text
  // is not, so this is a 400 from the handler, not the 422 of a malformed body.
  auto bad_config = call("PUT", "/xyz/agent-bots/1/config", R"({"config":"not json"})");
  EXPECT_EQ(bad_config.status, 400);
  EXPECT_EQ(bad_config.json["code"], 40002);
  EXPECT_EQ(bad_config.json["message"].get<std::string>().rfind("Invalid config JSON: ", 0), 0u);
  EXPECT_EQ(call("PUT", "/xyz/agent-bots/1/config", R"({"config":"[]"})", {{"Content-Type", "text/plain"}}).status,
            415);
  auto abc = call("PUT", "/xyz/agent-bots/abc/config", R"({"config":"{}"})");
  EXPECT_EQ(abc.status, 400);
  EXPECT_EQ(abc.body, "Invalid URL: Cannot parse `abc` to a `i64`");
  EXPECT_EQ(call("PUT", "/xyz/agent-bots/1/config", R"({"config":"{\"dm_enabled\":false}"})").json["data"]["success"],
            true);
  // The inner text is stored as it was sent, once the outer JSON escaping is removed.
  EXPECT_EQ(one("SELECT config FROM agent_bots WHERE id = 1"), R"({"dm_enabled":false})");
  // An unknown id is accepted silently, and so is a config that is valid JSON but not an object.
  EXPECT_EQ(call("PUT", "/xyz/agent-bots/99/config", R"({"config":"1"})").status, 200);

  // A bot that other rows name cannot be deleted; an unknown id can.
  auto refused = call("DELETE", "/xyz/agent-bots/1");
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(call("DELETE", "/xyz/agent-bots/77").status, 200);
  EXPECT_EQ(call("GET", "/xyz/agent-bots").json["data"].size(), 1u);

  // Cross-origin requests are refused before any handler runs.
  auto foreign = call("PUT", "/xyz/agent-bots/feishu/push", R"({"bot_id":1})",
                      {{"Content-Type", "application/json"}, {"Origin", "http://evil.example"}});
  EXPECT_EQ(foreign.status, 403);
  EXPECT_EQ(foreign.body, "Cross-origin request refused");
}

TEST_F(FeishuBotsApi, HistoryRoutes) {
  EXPECT_EQ(call("GET", "/xyz/feishu/history-messages").body,
            R"({"code":0,"data":{"messages":[],"total":0,"page":1,"page_size":20},"message":"ok"})");
  // An oversized page is cut to 50 and not refused, and the reply reports the size actually used.
  EXPECT_EQ(call("GET", "/xyz/feishu/history-messages?page_size=500").json["data"]["page_size"], 50);
  // The flag must be spelled as a boolean word; 1 is a query error.
  auto bad = call("GET", "/xyz/feishu/history-messages?is_history=1");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body.rfind("Failed to deserialize query string: ", 0), 0u) << bad.body;
  // This is 2^64 - 1, the largest unsigned 64-bit value. An offset of (page - 1) * 20 doesn't fit
  // in 64 bits, yet the answer must be an empty page and not an error or a wrapped offset.
  EXPECT_EQ(call("GET", "/xyz/feishu/history-messages?page=18446744073709551615").json["data"]["messages"].size(), 0u);
  EXPECT_EQ(call("GET", "/xyz/feishu/message-stats").body,
            R"({"code":0,"data":{"total_messages":0,"processed":0,"unprocessed":0,"triggered_todos":0,)"
            R"("unique_senders":0,"last_24h_messages":0,"unique_chats":0},"message":"ok"})");
  EXPECT_EQ(call("GET", "/xyz/feishu/message-stats?hours=-1").status, 400);
  EXPECT_EQ(call("GET", "/xyz/feishu/senders").body, R"({"code":0,"data":[],"message":"ok"})");

  ASSERT_EQ(register_bot(), 1);
  // `enabled` is sent as false but the chat is created enabled, as checked below; switching it off
  // takes the later PUT.
  auto created = call("POST", "/xyz/feishu/history-chats", R"({"bot_id":1,"chat_id":"oc_g1","enabled":false})");
  ASSERT_EQ(created.status, 200) << created.body;
  const Json& chat = created.json["data"];
  EXPECT_EQ(chat["id"], 1);
  EXPECT_EQ(chat["chat_name"], nullptr);
  EXPECT_EQ(chat["enabled"], true);
  EXPECT_EQ(chat["polling_interval_secs"], 60);
  EXPECT_EQ(chat["last_fetch_time"], nullptr);
  // The same bot and chat pair is refused the second time. The refusal uses up no id: the next
  // chat is deleted further down as number 2.
  EXPECT_EQ(call("POST", "/xyz/feishu/history-chats", R"({"bot_id":1,"chat_id":"oc_g1"})").status, 500);
  EXPECT_EQ(call("POST", "/xyz/feishu/history-chats", R"({"bot_id":1,"chat_id":"oc_g2","chat_name":"two"})").status,
            200);
  auto listed = call("GET", "/xyz/feishu/history-chats");
  ASSERT_EQ(listed.json["data"].size(), 2u);
  EXPECT_EQ(listed.json["data"][0]["chat_id"], "oc_g1");
  EXPECT_EQ(call("PUT", "/xyz/feishu/history-chats/1", R"({"enabled":false})").body,
            R"({"code":0,"data":null,"message":"ok"})");
  // The PUT answers with null data, so the change has to be read back.
  EXPECT_EQ(call("GET", "/xyz/feishu/history-chats?bot_id=1").json["data"][0]["enabled"], false);
  EXPECT_EQ(call("PUT", "/xyz/feishu/history-chats/999", "{}").body,
            R"({"code":40001,"data":null,"message":"Not found"})");
  // Both the path and the body are bad, and the path error wins, so the id is checked before the
  // body is read.
  EXPECT_EQ(call("PUT", "/xyz/feishu/history-chats/x", "not json").body, "Invalid URL: Cannot parse `x` to a `i64`");
  EXPECT_EQ(call("DELETE", "/xyz/feishu/history-chats/2").status, 200);
  // Deleting a missing chat is a 404, whereas deleting an unknown bot answers 200.
  EXPECT_EQ(call("DELETE", "/xyz/feishu/history-chats/2").status, 404);
  EXPECT_EQ(call("GET", "/xyz/feishu/history-chats?bot_id=2").json["data"].size(), 0u);
}

// The main road: register, configure, restart; a live message and a polled one each run a todo,
// and the execution's texts reach the owner's chat.
TEST_F(FeishuBotsApi, RegisteredBotRunsLiveAndPolledMessagesAndPushesTheExecution) {
  ASSERT_EQ(register_bot(), 1);
  auto echo = call("POST", "/xyz/todos", R"({"title":"Echo","prompt":"Reply to: {{content}}"})");
  auto run = call("POST", "/xyz/todos", R"({"title":"Run","prompt":"Run {{content}}"})");
  ASSERT_EQ(echo.status, 200) << echo.body;
  const std::int64_t echo_id = echo.json["data"]["id"], run_id = run.json["data"]["id"];
  // Debounce is lowered from 20 s to 1 s, or the waits below would spend most of their 30 s on it.
  // `p2p_receive_id` is where the pushes are expected to arrive.
  ASSERT_EQ(
      call(
          "PUT", "/xyz/agent-bots/feishu/push",
          R"({"bot_id":1,"push_level":"all","p2p_receive_id":"ou_owner","p2p_debounce_secs":1,"group_debounce_secs":1})")
          .status,
      200);
  ASSERT_EQ(call("POST", "/xyz/feishu/history-chats", R"({"bot_id":1,"chat_id":"oc_g1"})").status, 200);
  const auto now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  // Shaped like the platform's history items: `create_time` is a string of milliseconds, and
  // `content` is JSON encoded as a string inside the JSON, which the server has to decode a second
  // time.
  Json item{{"message_id", "om_h1"},
            {"msg_type", "text"},
            {"chat_id", "oc_g1"},
            {"chat_type", "group"},
            {"create_time", std::to_string(now_ms - 5000)},
            {"sender", {{"id", "ou_owner"}, {"id_type", "open_id"}, {"sender_type", "user"}}},
            {"body", {{"content", Json{{"text", "/run build"}}.dump()}}}};
  // Same text, but sent by the bot's own app. If it weren't skipped, it would start a second run,
  // and `agent_runs()[1]` below would no longer be the live message.
  Json own = item;
  own["message_id"] = "om_h2";
  own["sender"] = {{"id", "cli_new"}, {"id_type", "app_id"}, {"sender_type", "app"}};
  fake_->post("/_fake/history", {{"chat_id", "oc_g1"}, {"items", Json::array({item, own})}});

  auto config = call(
      "PUT", "/xyz/config",
      Json{{"default_response_todo_id", echo_id},
           {"slash_command_rules", Json::array({{{"slash_command", "/run"}, {"todo_id", run_id}, {"enabled", true}}})}}
          .dump());
  ASSERT_EQ(config.status, 200) << config.body;
  // New bots and the poller's bots are taken at start.
  start_server();
  // The event injected later travels over this connection, so it has to be open first.
  ASSERT_TRUE(eventually([&] { return fake_->open_connections() == 1; }, 30s)) << server_->output();

  // The polled "/run build" runs the rule's todo with the decoded text; the bot's own item is skipped.
  ASSERT_TRUE(eventually([&] { return agent_runs().size() >= 1; }, 30s)) << server_->output();
  // The command word is removed before substitution: "/run build" leaves "build", which gives "Run
  // build". With the whole text it would read "Run /run build", which doesn't contain this string.
  EXPECT_NE(agent_runs()[0]["argv"].dump().find("Run build"), std::string::npos) << agent_runs()[0].dump();
  // The columns are joined with a bar, so "1|1" means the row is marked as history and as
  // processed.
  EXPECT_EQ(one("SELECT is_history || '|' || processed FROM feishu_messages WHERE message_id = 'om_h1'"), "1|1");
  EXPECT_EQ(one("SELECT count(*) FROM feishu_messages WHERE message_id = 'om_h2'"), "0");
  EXPECT_EQ(one("SELECT trigger_type FROM execution_records ORDER BY id LIMIT 1"), "slash_command");
  ASSERT_TRUE(eventually([&] { return sent_contains("📤 结果: done"); }, 30s)) << server_->output();
  EXPECT_TRUE(sent_contains("🟢 [开始执行]\n📋 Run\n⚡ 执行器: claudecode\n🆔 TaskID: "));

  // A live private message from the owner: the default todo, its texts pushed to the owner.
  const auto before = fake_->count("sent");
  fake_->post("/_fake/events", {{"app_id", "cli_new"},
                                {"text", "hello"},
                                {"chat_type", "p2p"},
                                {"chat_id", "oc_p2p"},
                                {"sender_open_id", "ou_owner"}});
  ASSERT_TRUE(eventually([&] { return agent_runs().size() >= 2; }, 30s)) << server_->output();
  EXPECT_NE(agent_runs()[1]["argv"].dump().find("Reply to: hello"), std::string::npos);
  ASSERT_TRUE(eventually(
      [&] {
        auto texts = sent_texts();
        for (std::size_t i = before; i < texts.size(); ++i) {
          if (texts[i].rfind("📋 Echo\n⚡ 执行器: claudecode\n✅ 成功", 0) == 0) return true;
        }
        return false;
      },
      30s))
      << server_->output();
  // Covers both runs: the one triggered from the group chat also reports to the configured
  // receiver, not back to the group.
  for (const auto& s : fake_->log("sent")) {
    EXPECT_EQ(s["receive_id"], "ou_owner");
    EXPECT_EQ(s["receive_id_type"], "open_id");
  }
  // Wire level: every injected event acked once with the 35-byte payload.
  ASSERT_TRUE(fake_->wait_for("acks", 1));
  EXPECT_EQ(fake_->count("acks"), 1u);

  // New settings for the running bot: it reconnects, and its old connection is closed first.
  const int total = fake_->get("/_fake/connections").value("total", 0);
  ASSERT_EQ(call("PUT", "/xyz/agent-bots/1/config", R"({"config":"{\"dm_enabled\":true}"})").status, 200);
  // Wait for the new connection before checking the open count. That count is already 1 before the
  // reconnect, so checking it first would pass without proving anything.
  ASSERT_TRUE(eventually([&] { return fake_->get("/_fake/connections").value("total", 0) == total + 1; }, 30s))
      << server_->output();
  ASSERT_TRUE(eventually([&] { return fake_->open_connections() == 1; }, 30s));
}

}  // namespace zub::feishu_bots_api_test
