// The server as a process under faults and misuse: a second server on the same data folder, the
// listen address and the Host check, descriptors and agents around a killed server, leftovers
// of killed backups. Each test runs real `zub` processes under a temporary HOME.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fstream>
#include <optional>
#include <string>

#include "handlers/running_server.hpp"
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
  if (auto other = non_loopback_address()) EXPECT_TRUE(connects(*other, port)) << *other;
  EXPECT_EQ(test::http_request(port, "GET", "/xyz/todos", {{"Host", "zub.lan:" + std::to_string(port)}}).status, 200);
}

}  // namespace zub::server_faults_test
