// README.md as a new user reads it: its first commands, and its tour of the client run as written
// (the fenced block itself, by a shell) against a new server with the fake agent as Claude Code,
// so the README cannot drift from the client.
#include <gtest/gtest.h>

#include <sstream>

#include "support/running_server.hpp"

namespace zub::readme_tour_test {

namespace fs = std::filesystem;
using running_server::Json;
using running_server::RunningServer;

// The lines of the first fenced block after the line `after` (from the start when empty).
std::vector<std::string> fenced_block(const std::string& text, const std::string& after = "") {
  std::istringstream in(text);
  std::vector<std::string> lines;
  bool found = after.empty();
  bool inside = false;
  for (std::string line; std::getline(in, line);) {
    if (!found) {
      found = line == after;
    } else if (!inside) {
      inside = line.starts_with("```");
    } else if (line.starts_with("```")) {
      return lines;
    } else {
      lines.push_back(line);
    }
  }
  return {};
}

const std::string kReadme = ZUB_SOURCE_DIR "/README.md";

TEST(ReadmeTest, FirstCommandsAreMakeRunAndMakeTest) {
  const auto block = fenced_block(test::read_file(kReadme));
  ASSERT_GE(block.size(), 2u);
  EXPECT_TRUE(block[0].starts_with("make run ")) << block[0];
  EXPECT_TRUE(block[1].starts_with("make test ")) << block[1];
}

TEST(ReadmeTest, TourRunsAsWritten) {
  const auto tour = fenced_block(test::read_file(kReadme), "## A short tour with the client");
  ASSERT_FALSE(tour.empty()) << "no fenced block after the tour's heading";

  // The agent runs until stopped, as a real one would still be working when the tour stops it.
  RunningServer server(std::nullopt, test::Env{{"ZUB_FAKE_SCENARIO", "scenario=sleep;ms=60000"}});
  ASSERT_TRUE(server.ready()) << server.log();
  server.configure_port();  // as a server started by `make run` on the configured port

  // The reader's terminal: in the checkout, where `make run` left build-release/zub, with no zub
  // on PATH (the tour must put it there itself); the block runs as one shell script that stops
  // at the first command that fails.
  const fs::path checkout = server.home() / "checkout";
  fs::create_directories(checkout / "build-release");
  fs::create_symlink(ZUB_EXE, checkout / "build-release" / "zub");
  test::Env env = test::env_with_home(server.home());
  std::string path;
  std::istringstream dirs(env["PATH"]);
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (dir.empty() || fs::exists(fs::path(dir) / "zub")) continue;
    path += (path.empty() ? "" : ":") + dir;
  }
  env["PATH"] = path;
  std::string script;
  for (const auto& line : tour) script += line + "\n";
  const fs::path script_file = server.home() / "tour.sh";
  test::write_file(script_file, script);
  test::ChildRun shell(
      {"/bin/sh", "-c", "cd \"$0\" && exec /bin/sh -e -x \"$1\"", checkout.string(), script_file.string()}, env,
      server.home());
  ASSERT_TRUE(shell.started());
  const auto status = shell.wait(std::chrono::seconds(60));
  ASSERT_EQ(status, 0) << "standard error (the commands as run, after +):\n"
                       << shell.err() << "\nstandard output:\n"
                       << shell.out();

  // The commands did what the tour says: the agent ran in the tour's folder until stopped, and
  // the scheduled todo has its prompt from the file, its folder and its schedule.
  const std::string folder = (server.home() / "zub-tour").string();
  const auto runs = server.fake_runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["cwd"], folder);
  EXPECT_EQ(server.record(1)["status"], "failed");
  EXPECT_EQ(server.record(1)["result"], "任务已被手动停止");
  const Json todos = server.get("/xyz/todos").json["data"];
  ASSERT_EQ(todos.size(), 2u) << todos.dump();
  for (const Json& todo : todos) EXPECT_EQ(todo["workspace"], folder) << todo.dump();
  const Json scheduled = server.get("/xyz/todos/2").json["data"];
  EXPECT_EQ(scheduled["scheduler_enabled"], true);
  EXPECT_EQ(scheduled["scheduler_config"], "0 0 9 * * *");
  std::string notes = test::read_file(folder + "/notes.md");
  while (notes.ends_with("\n")) notes.pop_back();
  EXPECT_FALSE(notes.empty());
  EXPECT_EQ(scheduled["prompt"], notes);
}

}  // namespace zub::readme_tour_test
