// Soak and load, run by `make soak` (ZUB_SOAK=1; skipped otherwise): the server's resident
// memory over 100,000 API requests and 1,000 executions, its descriptors and child processes
// back at their idle counts afterwards, and 2,000 idle or slow connections that do not stop
// other clients being answered. Figures are printed as the runs go.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/running_server.hpp"
#include "support/http_client.hpp"
#include "support/processes.hpp"

namespace zub::soak_test {

namespace fs = std::filesystem;
using running_server::eventually;
using running_server::Json;
using running_server::RunningServer;
using namespace std::chrono_literals;

bool soak_enabled() {
  const char* v = std::getenv("ZUB_SOAK");
  return v && std::string(v) == "1";
}

// Resident memory of a process in KiB (VmRSS).
long resident_kib(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

std::size_t open_descriptors(int pid) {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

// What the descriptors point at, one per line, for failure messages.
std::string descriptor_targets(int pid) {
  std::string out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code link_ec;
    out += entry.path().filename().string() + " -> " + fs::read_symlink(entry.path(), link_ec).string() + "\n";
  }
  return out;
}

// Live (not zombie) processes whose parent is `pid`.
std::size_t child_processes(int pid) { return test::live_children(pid).size(); }

// `count` API requests spread over `threads` keep-alive clients: reads and writes of todos and
// tags, listings and statistics. Gives the number that did not answer 2xx.
std::size_t api_requests(std::uint16_t port, std::size_t count, int threads) {
  std::atomic<std::size_t> failed{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      test::HttpClient client(port, 30s);
      const test::HeaderList json = {{"Content-Type", "application/json"}};
      std::int64_t todo = 0;
      for (std::size_t i = t, j = 0; i < count; i += threads, ++j) {
        test::HttpResponse r;
        switch (j % 8) {
          case 0: {
            r = client.request("POST", "/xyz/todos", json,
                               R"({"title":"soak )" + std::to_string(i) + R"(","prompt":"p","tag_ids":[]})");
            Json body = Json::parse(r.body, nullptr, false);
            if (body.is_object() && body["data"].is_object()) todo = body["data"].value("id", std::int64_t{0});
            break;
          }
          case 1:
            r = client.request("GET", "/xyz/todos/" + std::to_string(todo));
            break;
          case 2:
            r = client.request("PUT", "/xyz/todos/" + std::to_string(todo), json, R"({"title":"renamed"})");
            break;
          case 3:
            r = client.request("GET", "/xyz/tags");
            break;
          case 4:
            r = client.request("GET", "/xyz/execution-records?todo_id=" + std::to_string(todo));
            break;
          case 5:
            r = client.request("GET", "/xyz/version");
            break;
          case 6:
            r = client.request("GET", "/xyz/running-todos");
            break;
          default:
            r = client.request("DELETE", "/xyz/todos/" + std::to_string(todo));
            break;
        }
        if (r.status < 200 || r.status > 299) ++failed;
      }
    });
  }
  for (auto& w : workers) w.join();
  return failed;
}

TEST(Soak, MemoryDescriptorsAndChildrenOverALongLoad) {
  if (!soak_enabled()) GTEST_SKIP() << "set ZUB_SOAK=1 (make soak)";
  RunningServer server;
  ASSERT_TRUE(server.ready()) << server.log();
  const int pid = server.pid();

  // Warm-up: the first 1,000 requests and a few executions; then the idle figures.
  const std::size_t idle_children = child_processes(pid);
  const std::int64_t agent_todo = server.add_todo("Agent", "[[fake:scenario=ok]]");
  auto run_batch = [&](int n) {
    std::vector<std::int64_t> records;
    for (int i = 0; i < n; ++i) {
      auto started = server.post("/xyz/execute", R"({"todo_id":)" + std::to_string(agent_todo) + "}");
      if (started.status == 200) records.push_back(started.json["data"].value("record_id", std::int64_t{0}));
    }
    for (auto id : records) server.finished_record(id);
    return records.size();
  };
  // The same mix as the rounds below, so that pooled resources (database connections, worker
  // threads) reach their working size before the idle figures are taken.
  std::size_t executions = 0;
  {
    std::thread agents([&] { executions += run_batch(20); });
    EXPECT_EQ(api_requests(server.port(), 1000, 4), 0u);
    agents.join();
  }
  ASSERT_TRUE(eventually([&] { return child_processes(pid) == idle_children; }, 30s))
      << child_processes(pid) << " children, " << idle_children << " at start";
  const long base_rss = resident_kib(pid);
  const std::size_t idle_fds = open_descriptors(pid);
  const std::string idle_targets = descriptor_targets(pid);
  std::printf("[soak] after 1,000 requests: rss %ld KiB, %zu descriptors, %zu children\n", base_rss, idle_fds,
              idle_children);

  // 99,000 more requests in rounds, with 1,000 executions spread over them.
  long peak = base_rss;
  for (int round = 1; round <= 10; ++round) {
    std::thread agents([&] { executions += run_batch(98); });
    EXPECT_EQ(api_requests(server.port(), 9900, 4), 0u);
    agents.join();
    const long rss = resident_kib(pid);
    peak = std::max(peak, rss);
    std::printf("[soak] round %d: %d requests, %zu executions, rss %ld KiB (%+ld), %zu descriptors\n", round,
                1000 + round * 9900, executions, rss, rss - base_rss, open_descriptors(pid));
    std::fflush(stdout);
  }
  EXPECT_GE(executions, 1000u);

  EXPECT_TRUE(eventually([&] { return child_processes(pid) == idle_children; }, 60s))
      << child_processes(pid) << " children left, " << idle_children << " at start";
  EXPECT_TRUE(eventually([&] { return open_descriptors(pid) <= idle_fds; }, 60s))
      << open_descriptors(pid) << " descriptors open, " << idle_fds << " when idle:\n"
      << idle_targets << "now:\n"
      << descriptor_targets(pid);
  const long end_rss = resident_kib(pid);
  std::printf("[soak] end: rss %ld KiB (%+ld against the first 1,000 requests; peak %ld), %zu descriptors (idle %zu)\n",
              end_rss, end_rss - base_rss, peak, open_descriptors(pid), idle_fds);
  EXPECT_LE(end_rss - base_rss, 10 * 1024) << "resident memory grew by more than 10 MB";
}

// A TCP connection to the server that sends nothing, or a request head a few bytes at a time.
int open_connection(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(Soak, IdleAndSlowConnectionsDoNotStopOthers) {
  if (!soak_enabled()) GTEST_SKIP() << "set ZUB_SOAK=1 (make soak)";
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_cur < 4096 && limit.rlim_max >= 4096) {
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 8192);
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  RunningServer server;
  ASSERT_TRUE(server.ready()) << server.log();

  // 1,000 idle connections and 1,000 slow ones that trickle a request head.
  std::vector<int> idle, slow;
  for (int i = 0; i < 1000; ++i) {
    int a = open_connection(server.port());
    int b = open_connection(server.port());
    ASSERT_GE(a, 0) << "connection " << i;
    ASSERT_GE(b, 0) << "connection " << i;
    idle.push_back(a);
    slow.push_back(b);
  }
  const std::string head = "GET /xyz/todos HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    for (std::size_t pos = 0; !stop; ++pos) {
      for (int fd : slow) {
        const char c = pos < head.size() ? head[pos] : 'a';
        (void)::send(fd, &c, 1, MSG_NOSIGNAL);
      }
      std::this_thread::sleep_for(200ms);
    }
  });

  // Others are answered meanwhile, each within a few seconds.
  std::chrono::milliseconds worst{0};
  for (int i = 0; i < 200; ++i) {
    const auto begun = std::chrono::steady_clock::now();
    auto r = test::http_request(server.port(), "GET", "/xyz/todos");
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begun);
    worst = std::max(worst, took);
    ASSERT_EQ(r.status, 200) << "request " << i << ": " << r.error;
    EXPECT_LT(took, 5s) << "request " << i;
    std::this_thread::sleep_for(50ms);  // spread over ten seconds, while the slow heads trickle
  }
  std::printf("[soak] 2,000 idle and slow connections: 200 other requests answered, slowest %lld ms\n",
              static_cast<long long>(worst.count()));
  stop = true;
  trickle.join();
  for (int fd : idle) ::close(fd);
  for (int fd : slow) ::close(fd);
}

}  // namespace zub::soak_test
