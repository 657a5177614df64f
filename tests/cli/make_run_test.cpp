// `make run` starts the server on the port the client looks for: the configured one, unless a
// port is given on make's command line. Read from the commands make would run (make -n).
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <sstream>

#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace zub::make_run_test {

// The command line of `make -n run` that starts the server, with `args` after "run" and
// `port_env` (when given) as PORT in make's environment.
std::string server_command(const std::vector<std::string>& args, const std::optional<std::string>& port_env) {
  test::TempDir out("zub-make-run");
  test::Env env = test::inherited_env();
  for (const char* name : {"PORT", "MAKEFLAGS", "MFLAGS", "MAKELEVEL"}) env.erase(name);
  if (port_env) env["PORT"] = *port_env;
  std::vector<std::string> argv{"/usr/bin/env", "make", "--no-print-directory", "-n", "-C", ZUB_SOURCE_DIR, "run"};
  argv.insert(argv.end(), args.begin(), args.end());
  test::ChildRun make(argv, env, out.path);
  EXPECT_TRUE(make.started());
  EXPECT_EQ(make.wait(std::chrono::seconds(60)), 0) << make.err();
  std::istringstream lines(make.out());
  for (std::string line; std::getline(lines, line);) {
    if (line.find("zub server start") != std::string::npos) return line;
  }
  ADD_FAILURE() << "no server start in:\n" << make.out();
  return "";
}

TEST(MakeRunTest, PassesAPortOnlyWhenOneIsGivenOnTheCommandLine) {
  if (std::system("command -v make > /dev/null") != 0) GTEST_SKIP() << "make is not installed";
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> port_env;
    std::string command;
  };
  const Case cases[] = {
      {{}, std::nullopt, "./build-release/zub server start"},  // the configured port
      {{"PORT=9000"}, std::nullopt, "./build-release/zub server start --port 9000"},
      {{}, "9000", "./build-release/zub server start"},  // a PORT of the shell is not make's option
  };
  for (const auto& c : cases) {
    std::string command = server_command(c.args, c.port_env);
    while (command.ends_with(" ")) command.pop_back();
    EXPECT_EQ(command, c.command) << testing::PrintToString(c.args) << " " << c.port_env.value_or("");
  }
}

}  // namespace zub::make_run_test
