// The server's threads as the system shows them (/proc/<pid>/task/*/comm, as gdb, `top -H` and
// profilers read them): each is named by its role, and only the main thread keeps the
// executable's name.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>

#include "support/eventually.hpp"
#include "support/http_client.hpp"
#include "support/processes.hpp"
#include "support/server_process.hpp"

namespace zub::thread_names_test {

namespace fs = std::filesystem;

std::string listed(const std::map<std::string, std::string>& threads) {
  std::string text;
  for (const auto& [id, name] : threads) text += id + " " + name + "\n";
  return text;
}

TEST(ThreadNames, EveryThreadButTheMainOneIsNamedByItsRole) {
  test::LiveServer server;
  ASSERT_TRUE(server.ready()) << server.output();
  // One request, so the server has served before its threads are read.
  EXPECT_EQ(test::http_request(server.port(), "GET", "/xyz/todos").status, 200);

  const std::string main_id = std::to_string(server.pid());
  const std::string executable = fs::path(ZUB_EXE).filename().string().substr(0, 15);
  // The kinds every server has once its pools have all come up.
  const std::set<std::string> kinds{"zub-accept", "zub-http-io",  "zub-http-work", "zub-http-stall",
                                    "zub-worker", "zub-run",      "zub-block",     "zub-launcher",
                                    "zub-reaper", "zub-schedule", "zub-fire",      "zub-guard-watch"};
  std::map<std::string, std::string> threads;
  const bool named = test::eventually(
      [&] {
        threads = test::threads_of(server.pid());
        std::set<std::string> seen;
        for (const auto& [id, name] : threads) {
          if (id != main_id && name == executable) return false;
          seen.insert(name);
        }
        for (const auto& kind : kinds)
          if (!seen.count(kind)) return false;
        return true;
      },
      std::chrono::seconds(20));
  EXPECT_TRUE(named) << listed(threads);
  EXPECT_EQ(threads[main_id], executable);
}

}  // namespace zub::thread_names_test
