// Several chat bots side by side through the real server (the zub executable under a temporary
// HOME, ZUB_FEISHU_BASE_URL pointing at the fake open platform, the fake agent as "claude"): a
// bot whose platform hangs every call holds no other bot's pushed results nor its history round;
// bots at the bound of running executions take turns; restarts, any number of them, leave every
// bot its threads and the process its descriptors.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/secret_box.hpp"
#include "db/agent_bot.hpp"
#include "db/database.hpp"
#include "db/feishu_message.hpp"
#include "db/feishu_push_target.hpp"
#include "db/todo.hpp"
#include "support/db_test_support.hpp"
#include "support/feishu_fake_platform.hpp"
#include "support/http_client.hpp"
#include "support/processes.hpp"
#include "support/server_process.hpp"
#include "support/temp_dir.hpp"

namespace zub::bots_several_e2e_test {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;
using test::eventually;

constexpr const char* kOwner = "ou_owner";

std::string app_of(std::size_t bot) { return "cli_several_" + std::to_string(bot); }

// The open descriptors of process `pid`.
std::size_t descriptors(int pid) {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec); !ec && it != fs::end(it);
       it.increment(ec))
    ++n;
  return n;
}

// The threads of process `pid` named as a bot's own ("bot-..."), "<name> <id>", sorted.
std::vector<std::string> bot_threads(int pid) {
  std::vector<std::string> out;
  for (const auto& [id, name] : test::threads_of(pid))
    if (name.starts_with("bot-")) out.push_back(name + " " + id);
  std::sort(out.begin(), out.end());
  return out;
}

class SeveralBots : public ::testing::Test {
 protected:
  // Creates `count` bots (each with its whitelist, private chats answered after a quiet period of
  // 1 s, and a push chat of its own at the level `push_level` unless empty), the default todo and
  // the settings file, then `prepare` (more of the database, the platform's switches), then starts
  // the server and waits until every bot has connected and learnt its own open id (but the
  // `hanging` last ones, whose platform answers nothing).
  void start(std::size_t count, const std::string& push_level = "", const std::string& extra_config = "",
             const std::function<void(db::Database&)>& prepare = {}, std::size_t hanging = 0) {
    fake_ = std::make_unique<test::FakePlatform>(home_.path);
    ASSERT_TRUE(fake_->ready());
    const fs::path data = home_.path / ".zub";
    fs::create_directories(data);
    {
      auto opened = db::Database::open((data / "data.db").string());
      ASSERT_TRUE(opened) << opened.error().to_string();
      auto db = *opened;
      SecretKeyring keyring((data / "secret.key").string());
      for (std::size_t i = 0; i < count; ++i) {
        fake_->add_app(app_of(i), "sec_" + app_of(i));
        auto bot = db::create_agent_bot(*db, keyring, "feishu", "Bot " + std::to_string(i), app_of(i),
                                        "sec_" + app_of(i), std::nullopt, std::nullopt);
        ASSERT_TRUE(bot) << bot.error().to_string();
        bots_.push_back(*bot);
        ASSERT_TRUE(db::add_group_whitelist(*db, *bot, kOwner, std::nullopt));
        ASSERT_TRUE(db::set_feishu_response_enabled(*db, *bot, "p2p", true));
        ASSERT_TRUE(db::set_debounce_secs(*db, *bot, "p2p", 1));
        if (!push_level.empty()) {
          ASSERT_TRUE(db::set_push_level(*db, *bot, push_level));
          ASSERT_TRUE(db::set_p2p_receive_id(*db, *bot, push_chat(i)));
        }
      }
      auto todo = db::create_todo(*db, "Echo", "Reply to: {{content}}");
      ASSERT_TRUE(todo);
      std::ofstream(data / "config.yaml") << "default_response_todo_id: " << *todo << "\n" << extra_config;
      if (prepare) prepare(*db);
    }
    const fs::path bin = home_.path / "bin";
    fs::create_directories(bin);
    fs::create_symlink(fs::path(ZUB_FAKES_DIR) / "fake_agent", bin / "claude");
    env_ = test::env_with_home(home_.path);
    env_["PATH"] = bin.string() + ":" + env_["PATH"];
    env_["ZUB_FEISHU_BASE_URL"] = fake_->base_url();
    env_["NO_PROXY"] = "127.0.0.1,localhost";
    if (!agent_scenario_.empty()) env_["ZUB_FAKE_SCENARIO"] = agent_scenario_;
    server_ = std::make_unique<test::LiveServer>(home_.path, env_);
    ASSERT_TRUE(server_->ready()) << server_->output();
    ASSERT_TRUE(eventually([&] { return fake_->open_connections() == count; }, 30s)) << server_->output();
    ASSERT_TRUE(fake_->wait_for("bot_info", count - hanging, 30s)) << server_->output();
  }

  static std::string push_chat(std::size_t bot) { return "ou_push_" + std::to_string(bot); }

  // One message to bot `bot` in a private chat of its own.
  void inject(std::size_t bot, const std::string& text, const std::string& chat) {
    fake_->post("/_fake/events",
                {{"app_id", app_of(bot)}, {"text", text}, {"chat_id", chat}, {"sender_open_id", kOwner}});
  }

  std::vector<std::string> rows(const std::string& sql) {
    return db_test::read_rows(home_.path / ".zub" / "data.db", sql);
  }
  std::string one(const std::string& sql) {
    auto r = rows(sql);
    return r.empty() ? "<none>" : r.front();
  }
  // The bots' runs that ended, and those that run.
  std::size_t ended_runs() {
    return std::stoul(one("SELECT COUNT(*) FROM execution_records WHERE status NOT IN ('running', 'pending')"));
  }

  // The texts the fake recorded as sent to `receive_id`.
  std::size_t sent_to(const std::string& receive_id) {
    std::size_t n = 0;
    for (const auto& s : fake_->log("sent")) n += s.value("receive_id", "") == receive_id;
    return n;
  }

  // Starts every bot again, `rounds` times, as changes of their settings do.
  void restart_bots(int rounds) {
    for (int r = 0; r < rounds; ++r)
      for (auto id : bots_) {
        auto reply = test::http_request(server_->port(), "PUT", "/xyz/agent-bots/" + std::to_string(id) + "/config",
                                        {{"Content-Type", "application/json"}}, R"({"config":"{}"})");
        ASSERT_EQ(reply.status, 200) << reply.body << reply.error;
      }
  }
  std::size_t starts() {
    const std::string out = server_->out();
    std::size_t n = 0;
    for (auto at = out.find("feishu listener started for bot"); at != std::string::npos;
         at = out.find("feishu listener started for bot", at + 1))
      ++n;
    return n;
  }

  test::TempDir home_{"zub-bots-several"};
  std::unique_ptr<test::FakePlatform> fake_;
  test::Env env_;
  std::string agent_scenario_;
  std::unique_ptr<test::LiveServer> server_;
  std::vector<std::int64_t> bots_;
};

// Two bots push their results; the platform holds every call of the second one (its token, its
// reactions, its pushed texts) from the moment both are up. The second bot's results wait in its
// own queue; the first bot's reach the platform as its runs end.
TEST_F(SeveralBots, ABotWhosePlatformHangsHoldsNoOtherBotsPushedResults) {
  start(2, "result_only");
  fake_->set("hang_app", app_of(1));
  for (int c = 0; c < 3; ++c) inject(1, "hanging " + std::to_string(c), "oc_h" + std::to_string(c));
  // Its runs end and their results wait, their first call hanging at the platform.
  ASSERT_TRUE(eventually([&] { return ended_runs() == 3; }, 60s)) << server_->output();
  for (int c = 0; c < 5; ++c) inject(0, "prompt " + std::to_string(c), "oc_g" + std::to_string(c));
  // Every run's result goes to each bot's push chat: the first bot's chat gets all eight, none
  // waiting behind the other bot's calls, each of which the platform holds for minutes (the
  // client gives up on one after 60 s).
  const bool all_pushed = eventually([&] { return sent_to(push_chat(0)) == 8; }, 30s);
  EXPECT_TRUE(all_pushed) << "results pushed: " << sent_to(push_chat(0)) << "\n" << server_->output();
  EXPECT_EQ(ended_runs(), 8u);
  EXPECT_EQ(sent_to(push_chat(1)), 0u);
  EXPECT_GE(fake_->count("app_hangs"), 1u);
}

// Two bots poll a chat's history each; the platform holds every call of the second one (its
// token, its bot information, its pages) from the start. The first bot's polled message is
// fetched and answered in the first round, while the second bot's token call is still held (the
// poller's client gives up on it after 30 s, and says so in a WARN line).
TEST_F(SeveralBots, ABotWhosePlatformHangsHoldsNoOtherBotsHistoryRound) {
  const auto now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  start(
      2, "", "",
      [&](db::Database& db) {
        for (std::size_t i = 0; i < 2; ++i) {
          const std::string chat = "oc_hist_" + std::to_string(i);
          ASSERT_TRUE(db::create_feishu_history_chat(db, bots_[i], chat, std::nullopt));
          ASSERT_TRUE(db::set_debounce_secs(db, bots_[i], "group", 1));
          Json item{{"message_id", "om_hist_" + std::to_string(i)},
                    {"msg_type", "text"},
                    {"chat_id", chat},
                    {"chat_type", "group"},
                    {"create_time", std::to_string(now_ms)},
                    {"sender", {{"id", kOwner}, {"id_type", "open_id"}, {"sender_type", "user"}}},
                    {"body", {{"content", Json{{"text", "polled " + std::to_string(i)}}.dump()}}}};
          fake_->post("/_fake/history", {{"chat_id", chat}, {"items", Json::array({item})}});
        }
        fake_->set("hang_app", app_of(1));
      },
      1);
  auto answered = [&](const std::string& message_id) {
    return one("SELECT COUNT(*) FROM feishu_messages m JOIN execution_records r ON m.execution_record_id = r.id "
               "WHERE m.message_id = '" +
               message_id + "' AND r.status NOT IN ('running', 'pending')") == "1";
  };
  ASSERT_TRUE(eventually([&] { return answered("om_hist_0"); }, 60s)) << server_->output();
  EXPECT_EQ(server_->out().find("error fetching for bot " + std::to_string(bots_[1])), std::string::npos)
      << "answered only once the held bot's round had given up\n"
      << server_->output();
  EXPECT_GE(fake_->count("app_hangs"), 1u);
  EXPECT_EQ(one("SELECT COUNT(*) FROM feishu_messages WHERE message_id = 'om_hist_1'"), "0");
}

// Three bots at a bound of two running executions, every agent taking 5 s: the first bot's six
// chats fall due at once and fill the room, the two others' first messages fall due while its
// third part waits. As the room frees, the bots take turns, those with fewer parts running first:
// the second's and the third's first parts, then the first one's third (though it began waiting
// first) and the rest.
TEST_F(SeveralBots, ThreeBotsAtARunningBoundOfTwoTakeTurns) {
  agent_scenario_ = "scenario=sleep;ms=5000";
  start(3, "", "max_running_executions: 2\n");
  for (int c = 0; c < 6; ++c) inject(0, "a" + std::to_string(c), "oc_a" + std::to_string(c));
  ASSERT_TRUE(eventually([&] { return server_->out().find("wait for room") != std::string::npos; }, 30s))
      << server_->output();
  inject(1, "b", "oc_b");
  inject(2, "c", "oc_c");
  ASSERT_TRUE(eventually([&] { return ended_runs() == 8; }, 90s)) << server_->output();
  // The bot of each run, in the order the runs started.
  const auto started = rows(
      "SELECT m.bot_id FROM execution_records r JOIN feishu_messages m ON m.execution_record_id = r.id "
      "GROUP BY r.id ORDER BY r.id");
  ASSERT_EQ(started.size(), 8u);
  const std::string a = std::to_string(bots_[0]), b = std::to_string(bots_[1]), c = std::to_string(bots_[2]);
  std::string order;
  for (const auto& bot : started) order += bot == a ? "A" : bot == b ? "B" : bot == c ? "C" : "?";
  // The second's and the third's fall due at about the same moment, in either order.
  if (order.size() == 8 && order.substr(2, 2) == "CB") std::swap(order[2], order[3]);
  EXPECT_EQ(order, "AABCAAAA") << server_->output();
  EXPECT_EQ(one("SELECT COUNT(*) FROM execution_records WHERE status <> 'success'"), "0");
}

// Thirty restarts of each of four bots, as fast as the settings can be changed, and again: each
// one returns at once and every bot keeps its three threads (the same ones) throughout; the bots
// answer after each round, and the descriptors do not grow with the restarts (those the first
// busy phases open, the run threads' reactors and the database pools' connections, stay open as
// the pools' own).
TEST_F(SeveralBots, RestartsLeaveEveryBotItsThreadsAndTheDescriptorsComeBack) {
  constexpr std::size_t kBots = 4;
  constexpr int kRounds = 30;
  start(kBots);
  const int pid = server_->pid();
  auto answer_each = [&](const std::string& text) {
    const std::size_t before = ended_runs();
    for (std::size_t b = 0; b < kBots; ++b) inject(b, text, "oc_" + std::to_string(b));
    return eventually([&] { return ended_runs() == before + kBots; }, 60s);
  };
  ASSERT_TRUE(answer_each("warm")) << server_->output();
  std::vector<std::string> threads;
  ASSERT_TRUE(eventually([&] {
    threads = bot_threads(pid);
    return threads.size() == 3 * kBots;
  }));
  std::string expected;
  for (const auto& t : threads) expected += t + "; ";

  // Restarts of every bot, all of them asked for at once, while the bots' threads are watched;
  // then every bot answers again.
  auto restart_round = [&](const std::string& text) {
    const std::size_t starts_before = starts();
    const std::size_t connections = fake_->get("/_fake/connections").value("total", std::size_t{0});
    std::set<std::string> seen;
    std::atomic<bool> sampling{true};
    std::thread sampler([&] {
      while (sampling.load()) {
        std::string line;
        for (const auto& t : bot_threads(pid)) line += t + "; ";
        seen.insert(line);
        std::this_thread::sleep_for(20ms);
      }
    });
    const auto began = std::chrono::steady_clock::now();
    restart_bots(kRounds);
    const auto put_for = std::chrono::steady_clock::now() - began;
    const bool restarted = eventually(
        [&] {
          return starts() == starts_before + kBots * kRounds && fake_->open_connections() == kBots &&
                 fake_->get("/_fake/connections").value("total", std::size_t{0}) > connections;
        },
        60s);
    std::this_thread::sleep_for(500ms);
    sampling = false;
    sampler.join();
    ASSERT_TRUE(restarted) << starts() << " starts\n" << server_->output();
    EXPECT_LT(put_for, 30s);
    // The same threads, named the same, at every look.
    EXPECT_EQ(seen, std::set<std::string>{expected});
    ASSERT_TRUE(answer_each(text)) << server_->output();
    EXPECT_EQ(bot_threads(pid), threads);
  };
  restart_round("after the first restarts");
  // Settled: the outbound connections the busy phase kept are closed (after 15 s idle).
  std::this_thread::sleep_for(16s);
  const std::size_t settled = descriptors(pid);
  restart_round("after the second restarts");
  // Back to that count once the kept connections close (a socket or a database connection more
  // may be open for a while).
  std::size_t now = 0;
  EXPECT_TRUE(eventually(
      [&] {
        now = descriptors(pid);
        return now <= settled + 4;
      },
      40s))
      << now << " descriptors, " << settled << " after the first restarts";
}

}  // namespace zub::bots_several_e2e_test
