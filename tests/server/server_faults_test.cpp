// The server as a process under faults and misuse: a second server on the same data folder, the
// listen address and the Host check, descriptors and agents around a killed server, leftovers
// of killed backups. Each test runs real `zub` processes under a temporary HOME.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "support/running_server.hpp"
#include "support/child_process.hpp"
#include "support/http_client.hpp"

namespace zub::server_faults_test {

namespace fs = std::filesystem;
using running_server::eventually;
using running_server::group_alive;
using running_server::Json;
using running_server::RunningServer;
using test::ChildRun;
using test::Env;
using test::env_with_home;
using test::free_port;
using test::TempDir;
using test::wait_until_serving;

// An IPv4 address of this machine that is not loopback, if it has one.
std::optional<std::string> non_loopback_address() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::optional<std::string> found;
  for (ifaddrs* a = list; a && !found; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
    const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
    if ((ntohl(in->sin_addr.s_addr) >> 24) == 127) continue;
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) found = text;
  }
  ::freeifaddrs(list);
  return found;
}

// True when a TCP connection to address:port is accepted.
bool connects(const std::string& address, std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  ::inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Starts a long run of the fake agent on a new todo; the record id once the agent is running.
std::int64_t start_long_run(RunningServer& server) {
  const std::int64_t todo = server.add_todo("Long", "[[fake:scenario=sleep;ms=60000]]");
  auto started = server.post("/xyz/execute", R"({"todo_id":)" + std::to_string(todo) + "}");
  EXPECT_EQ(started.status, 200) << started.body;
  const std::int64_t record = started.json["data"].value("record_id", std::int64_t{0});
  EXPECT_TRUE(eventually([&] {
    Json r = server.record(record);
    return r.is_object() && r["logs"].get<std::string>().find("sleeping") != std::string::npos;
  }));
  return record;
}

// A second server on the same data folder, whatever its port and however it is started, refuses
// to start before touching anything: the first server's runs go on.
TEST(ServerLock, ASecondServerOnTheSameDataFolderRefusesToStart) {
  RunningServer server;
  ASSERT_TRUE(server.ready()) << server.log();
  const std::int64_t record = start_long_run(server);

  const std::string expected = "Another zub server is already using " + (server.home() / ".zub").string() + "\n";
  const std::vector<std::vector<std::string>> starts = {
      {ZUB_EXE, "server", "start", "--port", std::to_string(free_port())},
      {ZUB_EXE, "server", "start", "--port", std::to_string(server.port())},
      {ZUB_EXE},
  };
  for (const auto& argv : starts) {
    ChildRun second(argv, env_with_home(server.home()), server.home());
    ASSERT_EQ(second.wait(), 1) << testing::PrintToString(argv) << second.out();
    EXPECT_EQ(second.err(), expected);
    EXPECT_EQ(second.out(), "Starting zub server...\n");
  }
  EXPECT_EQ(server.record(record)["status"], "running");
  EXPECT_EQ(server.get("/xyz/running-todos").json["data"].size(), 1u);
}

// Bound to loopback by default, and only loopback names are served there.
TEST(ListenAddress, LoopbackByDefaultWithTheHostCheck) {
  RunningServer server;
  ASSERT_TRUE(server.ready()) << server.log();
  std::ifstream in(server.home() / ".zub" / "config.yaml");
  std::string config((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(config.find("host: 127.0.0.1\n"), std::string::npos) << config;
  if (auto other = non_loopback_address()) {
    EXPECT_FALSE(connects(*other, server.port())) << *other;
  }
  EXPECT_TRUE(connects("127.0.0.1", server.port()));

  const std::string port = std::to_string(server.port());
  auto rebound = test::http_request(server.port(), "GET", "/xyz/todos",
                                    {{"Host", "evil.example:" + port}, {"Origin", "http://evil.example:" + port}});
  EXPECT_EQ(rebound.status, 403);
  EXPECT_EQ(rebound.body, "Host not allowed");
  EXPECT_EQ(test::http_request(server.port(), "GET", "/xyz/todos", {{"Host", "localhost:" + port}}).status, 200);
  test::WsClient ws(server.port(), "/xyz/events", {{"Host", "evil.example:" + port}});
  EXPECT_EQ(ws.response().status, 403);
  EXPECT_EQ(ws.response().body, "Host not allowed");
}

// A configured address that is not loopback is bound, with a warning, and every Host passes.
TEST(ListenAddress, AConfiguredAddressIsBoundWithAWarning) {
  TempDir home;
  fs::create_directories(home.path / ".zub");
  std::ofstream(home.path / ".zub" / "config.yaml") << "host: 0.0.0.0\n";
  const std::uint16_t port = free_port();
  ChildRun server({ZUB_EXE, "server", "start", "--port", std::to_string(port)}, env_with_home(home.path), home.path);
  ASSERT_TRUE(wait_until_serving(server, port)) << server.out() << server.err();
  EXPECT_NE(server.out().find(" WARN zub: Listening on 0.0.0.0: the API has no authentication, anyone who can reach "
                              "this port can run agents on this machine\n"),
            std::string::npos)
      << server.out();
  if (auto other = non_loopback_address()) {
    EXPECT_TRUE(connects(*other, port)) << *other;
  }
  EXPECT_EQ(test::http_request(port, "GET", "/xyz/todos", {{"Host", "zub.lan:" + std::to_string(port)}}).status, 200);
}

// What a process has open: the targets of its descriptors 3 and up.
std::vector<std::string> open_descriptors(int pid) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    if (std::stoi(entry.path().filename().string()) < 3) continue;
    std::error_code link_ec;
    out.push_back(fs::read_symlink(entry.path(), link_ec).string());
  }
  return out;
}

// Agents get none of the server's descriptors, and a server killed with SIGKILL takes its
// agents' whole groups with it: the port is free again at once for the next server.
TEST(AgentProcesses, InheritNothingAndEndWithAKilledServer) {
  RunningServer server;
  ASSERT_TRUE(server.ready()) << server.log();
  test::HttpClient keep_alive(server.port());  // an open connection while the agent starts
  ASSERT_EQ(keep_alive.request("GET", "/xyz/version").status, 200);

  const std::int64_t todo = server.add_todo("Long", "[[fake:scenario=sleep;ms=60000;child=1]]");
  auto started = server.post("/xyz/execute", R"({"todo_id":)" + std::to_string(todo) + "}");
  ASSERT_EQ(started.status, 200) << started.body;
  ASSERT_TRUE(eventually([&] { return !server.fake_runs().empty() && server.fake_runs()[0].contains("child_pid"); }));
  const Json run = server.fake_runs()[0];
  const int pgid = run["pgid"].get<int>();
  for (const char* key : {"pid", "child_pid"}) {
    for (const std::string& target : open_descriptors(run[key].get<int>())) {
      EXPECT_FALSE(target.starts_with("socket:")) << key << " holds " << target;
      EXPECT_FALSE(target.ends_with("server.lock") || target.find("data.db") != std::string::npos)
          << key << " holds " << target;
    }
  }

  server.kill_server();
  EXPECT_TRUE(eventually([&] { return !group_alive(pgid); })) << "the agent's group outlived the server";

  ChildRun next({ZUB_EXE, "server", "start", "--port", std::to_string(server.port())}, env_with_home(server.home()),
                server.home());
  ASSERT_TRUE(wait_until_serving(next, server.port())) << next.out() << next.err();
  EXPECT_EQ(next.err(), "");
}

// What a backup or a download killed half-way leaves in the data folder is removed at the next
// start; the copies themselves never go to the system's temporary folder.
TEST(Leftovers, UnfinishedCopiesAreRemovedAtStart) {
  TempDir home;
  const fs::path data = home.path / ".zub";
  fs::create_directories(data / "backups");
  for (const fs::path& p : {data / ".zub-database-Ab12Cd", data / ".zub-backup-Ab12Cd",
                            data / "backups" / ".zub-backup-Xy34Zw", data / "backups" / ".zub-backup-Xy34Zw-journal"}) {
    std::ofstream(p) << "partial copy";
  }
  std::ofstream(data / "backups" / "zub-backup-20260101-000000.db") << "a finished backup";
  TempDir tmp;
  Env env = env_with_home(home.path);
  env["TMPDIR"] = tmp.path.string();
  const std::uint16_t port = free_port();
  ChildRun server({ZUB_EXE, "server", "start", "--port", std::to_string(port)}, env, home.path);
  ASSERT_TRUE(wait_until_serving(server, port)) << server.out() << server.err();
  std::vector<std::string> left;
  for (const auto& e : fs::recursive_directory_iterator(data)) {
    if (e.path().filename().string().starts_with(".zub-")) left.push_back(e.path().string());
  }
  EXPECT_TRUE(left.empty()) << testing::PrintToString(left);
  EXPECT_TRUE(fs::exists(data / "backups" / "zub-backup-20260101-000000.db"));
  EXPECT_NE(server.out().find("Removed 4 unfinished temporary database copies"), std::string::npos) << server.out();

  auto download = test::http_request(port, "GET", "/xyz/backup/database/download");
  EXPECT_EQ(download.status, 200);
  EXPECT_TRUE(fs::is_empty(tmp.path));
}

// The soft descriptor limit is raised to the hard one at start.
TEST(SlowClients, TheDescriptorLimitIsRaisedToTheHardLimit) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max <= 256) GTEST_SKIP() << "hard limit too low to lower the soft one";
  rlimit lowered = saved;
  lowered.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  TempDir home;
  const std::uint16_t port = free_port();
  ChildRun server({ZUB_EXE, "server", "start", "--port", std::to_string(port)}, env_with_home(home.path), home.path);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_TRUE(wait_until_serving(server, port)) << server.out() << server.err();
  std::ifstream in("/proc/" + std::to_string(server.pid()) + "/limits");
  std::string line;
  while (std::getline(in, line) && !line.starts_with("Max open files")) {
  }
  std::istringstream fields(line.substr(std::string("Max open files").size()));
  std::string soft, hard;
  fields >> soft >> hard;
  EXPECT_EQ(soft, hard) << line;
  EXPECT_NE(soft, "256") << line;
}

}  // namespace zub::server_faults_test
