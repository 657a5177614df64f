// One server however it is started: from a shell or leading a session of its own (as a service
// or setsid starts it), its agents run at the server's own CPU priority, and its output readers
// are lowered only when the settings file says so, as the start-up log line tells. Each case runs
// a real `zub` under a temporary HOME with the fake agent.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>

#include "support/processes.hpp"
#include "support/running_server.hpp"

namespace zub::start_mode_test {

namespace fs = std::filesystem;
using running_server::eventually;
using running_server::RunningServer;
using test::StartMode;

// The highest nice value among the threads of `pid`.
int highest_thread_nice(int pid) {
  int highest = -20;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    auto info = test::process_info_at(task.path() / "stat");
    if (info) highest = std::max(highest, info->nice);
  }
  return highest;
}

TEST(StartMode, AgentsRunAtTheServersPriorityAndOnlyTheSettingLowersTheOutputReaders) {
  struct Case {
    StartMode mode;
    std::optional<std::string> config;
    bool lowered;
  };
  const Case cases[] = {
      {StartMode::from_shell, std::nullopt, false},
      {StartMode::session_leader, std::nullopt, false},
      {StartMode::from_shell, "lower_output_priority: true\n", true},
      {StartMode::session_leader, "lower_output_priority: true\n", true},
  };
  for (const Case& c : cases) {
    const bool leader = c.mode == StartMode::session_leader;
    SCOPED_TRACE(std::string(leader ? "session leader" : "from a shell") + (c.lowered ? ", lowered" : ""));
    RunningServer server(c.config, {}, c.mode);
    ASSERT_TRUE(server.ready()) << server.log();
    const auto self = test::process_info(server.pid());
    ASSERT_TRUE(self);
    EXPECT_EQ(self->session == server.pid(), leader);
    EXPECT_NE(server.log().find(c.lowered ? "(lower_output_priority: true)" : "(lower_output_priority: false)"),
              std::string::npos)
        << server.log();

    const std::int64_t todo = server.add_todo("Nice", "[[fake:scenario=sleep;ms=60000]]");
    auto started = server.post("/xyz/execute", R"({"todo_id":)" + std::to_string(todo) + "}");
    ASSERT_EQ(started.status, 200) << started.body;
    ASSERT_TRUE(eventually([&] { return !server.fake_runs().empty(); })) << server.log();
    const auto agent = test::process_info(server.fake_runs()[0]["pgid"].get<int>());
    ASSERT_TRUE(agent);
    EXPECT_EQ(agent->nice, self->nice) << "the agent's priority is the server's";
    // Lowered threads are at the lowest priority there is (unless the server already was).
    EXPECT_EQ(highest_thread_nice(server.pid()) > self->nice, c.lowered && self->nice < 19);
  }
}

}  // namespace zub::start_mode_test
