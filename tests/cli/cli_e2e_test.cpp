// The zub executable as its own client against a real zub server (fake agent as Claude Code):
// what each command prints on standard output and standard error, and its exit status.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "cli/commands.hpp"
#include "db/execution.hpp"
#include "support/running_server.hpp"

namespace zub::cli_e2e_test {

namespace fs = std::filesystem;
using running_server::eventually;
using running_server::group_alive;
using running_server::Json;
using running_server::RunningServer;

const std::string kTimestampPattern = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)";
const std::regex kTimestamp(kTimestampPattern);

struct ClientRun {
  int status = -1;  // -1: did not end in time
  std::string out;
  std::string err;
};

class CliE2eTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server.ready()) << server.log(); }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(server.port()); }

  // `zub args...` under the server's HOME, standard input /dev/null unless `stdio` says otherwise.
  ClientRun zub_plain(const std::vector<std::string>& args, const test::Stdio& stdio = {}) {
    std::vector<std::string> argv{ZUB_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    test::ChildRun child(argv, test::env_with_home(server.home()), server.home(), stdio);
    EXPECT_TRUE(child.started());
    ClientRun run;
    run.status = child.wait().value_or(-1);
    run.out = child.out();
    run.err = child.err();
    return run;
  }

  // `zub --server URL args...`.
  ClientRun zub(std::vector<std::string> args, const test::Stdio& stdio = {}) {
    args.insert(args.begin(), {"--server", url()});
    return zub_plain(args, stdio);
  }

  // A command that succeeds: its standard output as JSON.
  Json ok(const std::vector<std::string>& args) {
    ClientRun r = zub(args);
    EXPECT_EQ(r.status, 0) << testing::PrintToString(args) << r.err;
    EXPECT_EQ(r.err, "") << testing::PrintToString(args);
    EXPECT_TRUE(r.out.ends_with("\n") && r.out.find('\n') == r.out.size() - 1) << r.out;
    Json j = Json::parse(r.out, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << r.out;
    return j;
  }

  RunningServer server;
};

TEST_F(CliE2eTest, TagsTodosListUpdateAndStats) {
  // The whole envelope, compact, keys in ascending order.
  ClientRun tag = zub({"tag", "create", "urgent"});
  ASSERT_EQ(tag.status, 0) << tag.err;
  EXPECT_EQ(tag.err, "");
  std::smatch m;
  const std::regex tag_answer(R"(\{"code":0,"data":\{"color":"#1890ff","created_at":")" + kTimestampPattern +
                              R"(","id":(\d+),"name":"urgent"\},"message":"ok"\}\n)");
  ASSERT_TRUE(std::regex_match(tag.out, m, tag_answer)) << tag.out;
  const std::string urgent = m[1];
  const std::string later = std::to_string(ok({"-o", "raw", "tag", "create", "later", "-c", "red"})["id"].get<int>());
  EXPECT_EQ(ok({"-o", "raw", "-f", "name,color", "tag", "list"}),
            Json::parse(R"([{"color":"red","name":"later"},{"color":"#1890ff","name":"urgent"}])"));

  const Json created = ok({"todo", "create", "Fix login", "-p", "check the handler", "--tags", urgent + ", " + later});
  EXPECT_EQ(created["code"], 0);
  EXPECT_EQ(created["message"], "ok");
  const Json& todo = created["data"];
  EXPECT_EQ(todo["title"], "Fix login");
  EXPECT_EQ(todo["prompt"], "check the handler");
  EXPECT_EQ(todo["status"], "pending");
  EXPECT_EQ(todo["executor"], "claudecode");
  EXPECT_EQ(todo["tag_ids"], Json::parse("[" + urgent + "," + later + "]"));
  EXPECT_TRUE(std::regex_match(todo["created_at"].get<std::string>(), kTimestamp)) << todo.dump();
  const std::string fix = std::to_string(todo["id"].get<int>());
  const std::string docs = std::to_string(ok({"-o", "raw", "todo", "create", "写文档"})["id"].get<int>());

  // raw with --fields: the payload alone, cut down per todo; the latest changed first.
  ClientRun list = zub({"-o", "raw", "-f", "id,title", "todo", "list"});
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(list.out, "[{\"id\":" + docs + ",\"title\":\"写文档\"},{\"id\":" + fix + ",\"title\":\"Fix login\"}]\n");

  // The update with new tags goes through the tag route; the printed todo is the stored one.
  const Json updated = ok({"-o", "raw", "-f", "title,prompt,status,tag_ids", "todo", "update", fix, "--title",
                           "Fix login page", "--status", "completed", "--tags", later});
  const Json expected = {{"title", "Fix login page"},
                         {"prompt", "check the handler"},
                         {"status", "completed"},
                         {"tag_ids", Json::parse("[" + later + "]")}};
  EXPECT_EQ(updated, expected);
  EXPECT_EQ(ok({"-o", "raw", "-f", "title,prompt,status,tag_ids", "todo", "get", fix}), expected);
  EXPECT_EQ(ok({"-o", "raw", "-f", "id", "todo", "list", "--status", "completed"}),
            Json::parse("[{\"id\":" + fix + "}]"));
  EXPECT_EQ(ok({"-o", "raw", "-f", "id", "todo", "list", "--tag", urgent}), Json::array());

  // Without --server the configured port is used.
  server.configure_port();
  ClientRun stats = zub_plain({"-o", "raw", "-f", "total_todos,pending_todos,completed_todos,total_tags", "stats"});
  EXPECT_EQ(stats.status, 0) << stats.err;
  EXPECT_EQ(stats.err, "");
  EXPECT_EQ(stats.out, R"({"completed_todos":1,"pending_todos":1,"total_tags":2,"total_todos":2})"
                       "\n");
}

TEST_F(CliE2eTest, ExecuteRunsTheAgentAndStopEndsALongRun) {
  const std::regex started(
      R"re(\{"code":0,"data":\{"record_id":(\d+),"task_id":"([0-9a-f-]{36})"\},"message":"ok"\}\n)re");

  // A run to its end, on the message given.
  const std::string quick = std::to_string(ok({"-o", "raw", "todo", "create", "Quick", "-p", "p"})["id"].get<int>());
  ClientRun exec = zub({"todo", "execute", quick, "-m", "also run the tests"});
  ASSERT_EQ(exec.status, 0) << exec.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_match(exec.out, m, started)) << exec.out;
  const std::string quick_record = m[1];
  const std::string quick_task = m[2];
  Json record;
  ASSERT_TRUE(eventually([&] {
    record = ok({"-o", "raw", "-f", "status,result,task_id,todo_id", "todo", "execution", "get", quick_record});
    return record["status"] != "running";
  })) << record.dump();
  EXPECT_EQ(record,
            (Json{{"status", "success"}, {"result", "done"}, {"task_id", quick_task}, {"todo_id", std::stoll(quick)}}));
  ASSERT_EQ(server.fake_runs().size(), 1u);
  EXPECT_EQ(server.fake_runs()[0]["argv"].back(), "also run the tests");

  // A long run, stopped by the todo's id: the agent's process group ends and the todo is cancelled.
  const std::string slow = std::to_string(
      ok({"-o", "raw", "todo", "create", "Slow", "-p", "[[fake:scenario=sleep;ms=60000]]"})["id"].get<int>());
  ClientRun slow_exec = zub({"todo", "execute", slow});
  ASSERT_EQ(slow_exec.status, 0) << slow_exec.err;
  ASSERT_TRUE(std::regex_match(slow_exec.out, m, started)) << slow_exec.out;
  const std::string slow_record = m[1];
  ASSERT_TRUE(eventually([&] {
    return server.record(std::stoll(slow_record))["logs"].get<std::string>().find("sleeping") != std::string::npos;
  }));
  ASSERT_EQ(server.fake_runs().size(), 2u);
  const int pgid = server.fake_runs()[1]["pgid"].get<int>();
  EXPECT_EQ(ok({"-o", "raw", "-f", "status", "todo", "get", slow}), (Json{{"status", "running"}}));

  ClientRun stop = zub({"todo", "stop", slow});
  EXPECT_EQ(stop.status, 0) << stop.err;
  EXPECT_EQ(stop.out, "{\"code\":0,\"data\":null,\"message\":\"ok\"}\n");
  EXPECT_EQ(stop.err, "");
  EXPECT_EQ(ok({"-o", "raw", "-f", "status,result", "todo", "execution", "get", slow_record}),
            (Json{{"status", "failed"}, {"result", "任务已被手动停止"}}));
  EXPECT_TRUE(eventually([&] { return !group_alive(pgid); }));
  EXPECT_TRUE(eventually([&] { return ok({"-o", "raw", "todo", "get", slow})["status"] == "cancelled"; }));

  // Nothing runs any more: a second stop finds no running record.
  ClientRun again = zub({"todo", "stop", slow});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(again.err, "{\"error\":true,\"message\":\"Todo " + slow + " has no running execution\"}\n");

  EXPECT_EQ(ok({"-o", "raw", "-f", "total_executions,success_count,failed_count", "todo", "stats", slow}),
            (Json{{"total_executions", 1}, {"success_count", 0}, {"failed_count", 1}}));
  const Json stats = ok({"stats"});
  EXPECT_EQ(stats["code"], 0);
  EXPECT_EQ(stats["data"]["total_executions"], 2);
  EXPECT_EQ(stats["data"]["success_executions"], 1);
  EXPECT_EQ(stats["data"]["failed_executions"], 1);
  EXPECT_EQ(stats["data"]["total_input_tokens"], 120);
}

TEST_F(CliE2eTest, FailuresPrintOneJsonErrorLineAndExitOne) {
  const std::uint16_t closed = test::free_port();  // nothing listens there
  struct Case {
    std::vector<std::string> args;  // after --server URL, unless they name their own
    std::string message;            // the whole message, or its start when it ends in "..."
  };
  const std::vector<Case> cases = {
      {{"todo", "get", "999999"}, "API error 40001: Not found"},
      {{"-o", "raw", "-f", "id", "todo", "get", "999999"}, "API error 40001: Not found"},
      {{"todo", "update", "999999", "--title", "x"}, "API error 40001: Not found"},
      {{"todo", "execute", "999999"}, "API error 40002: Todo 999999 not found"},
      {{"todo", "execution", "get", "999999"}, "API error 40001: Not found"},
      {{"todo", "create", "  "}, "API error 40002: Title is required"},
      {{"todo", "stop", "999999"}, "Todo 999999 has no running execution"},
      {{"--server", "http://127.0.0.1:" + std::to_string(closed), "stats"},
       "error sending request for url (http://127.0.0.1:" + std::to_string(closed) +
           "/xyz/dashboard-stats): tcp connect error: Connection refused..."},
      // The stop's look-up names the page it asked for as it always has.
      {{"--server", "http://127.0.0.1:" + std::to_string(closed), "todo", "stop", "5"},
       "error sending request for url (http://127.0.0.1:" + std::to_string(closed) +
           "/xyz/execution-records?todo_id=5&page=1&limit=100): tcp connect error: Connection refused (os error "
           "111)"},
  };
  for (const auto& c : cases) {
    ClientRun r = c.args[0] == "--server" ? zub_plain(c.args) : zub(c.args);
    const std::string label = testing::PrintToString(c.args);
    EXPECT_EQ(r.status, 1) << label;
    EXPECT_EQ(r.out, "") << label;
    // No server answering adds one line on where else it may be.
    const std::string hint = "\n" + std::string(commands::kNoServerHint) + "\n";
    if (c.args[0] == "--server") {
      ASSERT_TRUE(r.err.ends_with(hint)) << label << r.err;
      r.err.resize(r.err.size() - hint.size() + 1);
    }
    ASSERT_TRUE(r.err.ends_with("\n") && r.err.find('\n') == r.err.size() - 1) << label << r.err;
    ASSERT_TRUE(r.err.starts_with(R"({"error":true,"message":)")) << label << r.err;
    const Json error = Json::parse(r.err, nullptr, false);
    ASSERT_TRUE(error.is_object()) << label << r.err;
    EXPECT_EQ(error.size(), 2u) << label << r.err;
    const std::string message = error.value("message", "");
    if (c.message.ends_with("...")) {
      EXPECT_TRUE(message.starts_with(c.message.substr(0, c.message.size() - 3))) << label << message;
    } else {
      EXPECT_EQ(message, c.message) << label;
    }
  }
}

// `--status` is applied by the server, so the page, its paging and the total agree; a filter
// on one page alone would print no record beside the total of every run.
TEST_F(CliE2eTest, ExecutionListStatusFilterCountsAndPagesOnTheServer) {
  const auto todo = server.add_todo("runs", "p");
  std::vector<std::int64_t> ids;
  for (const char* status : {"failed", "success", "success"}) {  // oldest first
    auto id = db::create_execution_record(server.db(), todo, "claude", "claudecode", "manual",
                                          std::string("t-") + status + std::to_string(ids.size()), std::nullopt,
                                          std::nullopt);
    ASSERT_TRUE(id);
    server.sql(std::string("UPDATE execution_records SET status = '") + status +
               "', started_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-" + std::to_string(10 - ids.size()) +
               " minutes') WHERE id = " + std::to_string(*id));
    ids.push_back(*id);
  }
  const std::string id = std::to_string(todo);
  const Json failed = ok({"-o", "raw", "todo", "execution", "list", id, "--status", "failed", "--limit", "1"});
  EXPECT_EQ(failed["total"], 1) << failed.dump();
  ASSERT_EQ(failed["records"].size(), 1u) << failed.dump();
  EXPECT_EQ(failed["records"][0]["id"], ids[0]);
  const Json second =
      ok({"-o", "raw", "todo", "execution", "list", id, "--status", "success", "--limit", "1", "--page", "2"});
  EXPECT_EQ(second["total"], 2);
  ASSERT_EQ(second["records"].size(), 1u) << second.dump();
  EXPECT_EQ(second["records"][0]["id"], ids[1]);
  EXPECT_EQ(ok({"-o", "raw", "todo", "execution", "list", id})["total"], 3);
}

// A schedule that is not a valid cron text stops `todo create` before anything is sent, so no
// todo is left behind for a retry to duplicate.
TEST_F(CliE2eTest, CreateWithABadScheduleCreatesNothing) {
  for (const std::string schedule : {"0 0 9 * *", "every day"}) {
    ClientRun r = zub({"todo", "create", "t", "-p", "x", "--schedule", schedule});
    EXPECT_EQ(r.status, 1) << schedule;
    EXPECT_EQ(r.out, "");
    const Json error = Json::parse(r.err, nullptr, false);
    ASSERT_TRUE(error.is_object()) << r.err;
    EXPECT_TRUE(error["message"].get<std::string>().starts_with("Invalid cron expression: '" + schedule + "'."))
        << r.err;
  }
  EXPECT_EQ(ok({"-o", "raw", "todo", "list"}), Json::array());

  const Json made = ok({"-o", "raw", "-f", "scheduler_enabled,scheduler_config", "todo", "create", "t", "-p", "x",
                        "--schedule", "0 0 9 * * *"});
  EXPECT_EQ(made, (Json{{"scheduler_enabled", true}, {"scheduler_config", "0 0 9 * * *"}}));
  EXPECT_EQ(ok({"-o", "raw", "todo", "list"}).size(), 1u);
}

// Inputs that cannot be read end the command with the system's error text and status 1, never
// an abort; nothing is sent.
TEST_F(CliE2eTest, UnreadableInputsFailWithTheSystemsError) {
  const std::string folder = server.home().string();
  struct Case {
    std::vector<std::string> args;
    test::Stdio stdio;
  };
  const std::string file_error = "Cannot read " + folder + ": Is a directory (os error 21)";
  const std::string stdin_error = "Is a directory (os error 21)";
  const std::vector<Case> cases = {
      {{"todo", "create", "t", "-f", folder}, {}},
      {{"todo", "update", "1", "-f", folder}, {}},
      {{"todo", "create", "--stdin"}, {.in = folder}},
      {{"todo", "update", "1", "--stdin"}, {.in = folder}},
  };
  for (const auto& c : cases) {
    ClientRun r = zub(c.args, c.stdio);
    const std::string label = testing::PrintToString(c.args);
    EXPECT_EQ(r.status, 1) << label << r.err;
    EXPECT_EQ(r.out, "") << label;
    const bool from_file = c.args.back() == folder;
    const Json expected = {{"error", true}, {"message", from_file ? file_error : stdin_error}};
    EXPECT_EQ(r.err, expected.dump() + "\n") << label;
  }
  EXPECT_EQ(ok({"todo", "list"})["data"].size(), 0u);
}

// An answer that cannot be written is a failure: status 1 and the reason on standard error.
TEST_F(CliE2eTest, OutputThatCannotBeWrittenFailsWithStatusOne) {
  ClientRun full = zub({"tag", "list"}, {.out = "/dev/full"});
  EXPECT_EQ(full.status, 1);
  EXPECT_EQ(full.err,
            "{\"error\":true,\"message\":\"failed writing to standard output: No space left on device (os error "
            "28)\"}\n");
  ClientRun closed = zub({"tag", "list"}, {.close_out = true});
  EXPECT_EQ(closed.status, 1);
  EXPECT_EQ(closed.err,
            "{\"error\":true,\"message\":\"failed writing to standard output: Bad file descriptor (os error 9)\"}\n");
  ClientRun version = zub_plain({"version"}, {.out = "/dev/full"});
  EXPECT_EQ(version.status, 1);
  EXPECT_EQ(version.err, "failed writing to standard output: No space left on device (os error 28)\n");
  ClientRun help = zub_plain({"todo", "--help"}, {.out = "/dev/full"});
  EXPECT_EQ(help.status, 1);
  EXPECT_EQ(help.err, "failed writing to standard output: No space left on device (os error 28)\n");
}

}  // namespace zub::cli_e2e_test
