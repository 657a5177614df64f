// The live event stream under load: a server (Release) whose Claude Code program is the fake
// agent printing RATE lines a second for SECONDS seconds, with CLIENTS WebSocket clients on
// /xyz/events that read as fast as they can. Each client counts the Output events it gets and
// whether it got the Finished event; a client whose connection ends before Finished was dropped.
// Every client should get the stored record's entries and the run's own first and last lines.
// Each server also runs the same agent with no client first: the agent's own time (from its start
// to its last line written, as it reports it) must be the same with and without readers, as
// producers never wait for them.
//
//   bench_event_stream [path/to/zub] [path/to/former/zub]
//     default zub: the zub beside this program; the former build also comes from $ZUB_FORMER.
//     CLIENTS (100), RATE (20000), SECONDS (5) from the environment.
//
// With a former build both servers run one after the other in the same run and are printed side
// by side. Exits with status 1 when the (new) server drops a client, a client misses an entry,
// or the agent takes more than 5 % longer with the clients than without.
#include <sys/epoll.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "live_server.hpp"

namespace zub::event_stream_bench {

namespace fs = std::filesystem;
using namespace zub::bench;

// Reads the clients until each has got Finished or lost its connection, or until the deadline.
void read_clients(std::vector<Client*> clients, Clock::time_point deadline) {
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  for (std::size_t i = 0; i < clients.size(); ++i) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = i;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, clients[i]->fd, &ev);
    take_frames(*clients[i]);
  }
  std::vector<char> buf(1 << 18);
  epoll_event events[64];
  auto open = [&] {
    return std::count_if(clients.begin(), clients.end(), [](Client* c) { return !c->finished && !c->ended; });
  };
  while (open() > 0 && Clock::now() < deadline) {
    int n = ::epoll_wait(ep, events, 64, 100);
    for (int i = 0; i < n; ++i) {
      Client& c = *clients[events[i].data.u64];
      for (;;) {
        ssize_t got = ::recv(c.fd, buf.data(), buf.size(), 0);
        if (got > 0) {
          c.buffer.append(buf.data(), static_cast<std::size_t>(got));
          take_frames(c);
          continue;
        }
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (got < 0 && errno == EINTR) continue;
        c.ended = true;
        ::epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
        break;
      }
    }
  }
  ::close(ep);
}

// --- one server ---------------------------------------------------------------------------------

struct Result {
  bool ok = false;
  std::string failure;
  std::size_t clients = 0;
  std::size_t finished = 0;
  std::size_t dropped = 0;
  std::size_t min_outputs = 0;
  std::size_t max_outputs = 0;
  std::size_t complete = 0;  // clients with every entry and Finished
  std::size_t expected = 0;  // Output events due: the stored entries and the run's two own lines
  double seconds = 0;        // from the execute request to the last Finished
  double server_cpu = 0;     // CPU seconds of the server during the run
  long peak_rss_kb = 0;
  double agent_alone = 0;  // the agent's own seconds with no reader
  double agent_read = 0;   // and with the clients reading
};

Result run_server(const fs::path& zub, const fs::path& agent_binary, long clients, long rate, long seconds) {
  Result r;
  ServerProcess server(zub, agent_binary);
  if (!server.failure().empty()) {
    r.failure = server.failure();
    return r;
  }
  const std::uint16_t port = server.port();
  const long lines = rate * seconds;
  const fs::path elapsed_file = server.home() / "agent-seconds";
  const std::string prompt = "[[fake:scenario=long;lines=" + std::to_string(lines) + ";rate=" + std::to_string(rate) +
                             ";elapsed_file=" + elapsed_file.string() + "]]";
  auto agent_seconds = [&]() -> double {
    std::ifstream in(elapsed_file);
    double v = 0;
    return in >> v ? v : 0;
  };

  // The agent alone first: no client.
  {
    auto run = start_run(port, "event stream bench, no reader", prompt);
    if (!run) {
      r.failure = "execute failed";
      return r;
    }
    if (finished_record(port, run->record_id, std::chrono::seconds(seconds + 120)).is_null()) {
      r.failure = "the run without readers did not finish";
      return r;
    }
    r.agent_alone = agent_seconds();
    fs::remove(elapsed_file);
  }

  std::vector<Client> all(static_cast<std::size_t>(clients));
  for (auto& c : all) {
    if (!open_client(c, port)) {
      r.failure = "a client could not connect";
      return r;
    }
  }
  r.clients = all.size();

  const double cpu_before = cpu_seconds(server.pid());
  const auto t0 = Clock::now();
  auto run = start_run(port, "event stream bench", prompt);
  if (!run) {
    r.failure = "execute failed";
    return r;
  }

  const std::size_t threads = std::min<std::size_t>(4, all.size());
  std::vector<std::thread> readers;
  const auto deadline = t0 + std::chrono::seconds(seconds + 120);
  for (std::size_t t = 0; t < threads; ++t) {
    std::vector<Client*> mine;
    for (std::size_t i = t; i < all.size(); i += threads) mine.push_back(&all[i]);
    readers.emplace_back(read_clients, std::move(mine), deadline);
  }
  for (auto& t : readers) t.join();
  r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();

  // The record is finished shortly after the Finished event.
  Json record = finished_record(port, run->record_id);
  r.server_cpu = cpu_seconds(server.pid()) - cpu_before;
  r.peak_rss_kb = peak_rss_kb(server.pid());
  r.agent_read = agent_seconds();
  // Every stored entry, and the run's own first and last lines, which are not stored.
  if (const long stored = stored_entries(record); stored >= 0) r.expected = static_cast<std::size_t>(stored) + 2;

  r.min_outputs = all.empty() ? 0 : SIZE_MAX;
  for (auto& c : all) {
    r.min_outputs = std::min(r.min_outputs, c.outputs);
    r.max_outputs = std::max(r.max_outputs, c.outputs);
    if (c.finished) ++r.finished;
    if (!c.finished) ++r.dropped;
    if (c.finished && c.outputs == r.expected) ++r.complete;
    ::close(c.fd);
  }
  r.ok = r.expected > 0 && r.complete == r.clients && r.agent_alone > 0 && r.agent_read <= r.agent_alone * 1.05;
  if (r.expected == 0) r.failure = "record not found";
  return r;
}

void print(const char* name, const Result& r) {
  if (r.clients == 0) {
    std::printf("%-7s %s\n", name, r.failure.c_str());
    return;
  }
  std::printf("%-7s %7zu %9zu %8zu %9zu %9zu %9zu %9.1f %9.1f %9.1f %9.2f %9.2f %7.3f\n", name, r.clients, r.finished,
              r.dropped, r.min_outputs, r.max_outputs, r.expected, r.seconds, r.server_cpu, r.peak_rss_kb / 1024.0,
              r.agent_alone, r.agent_read, r.agent_alone > 0 ? r.agent_read / r.agent_alone : 0.0);
}

int run(int argc, char** argv) {
  const auto programs = bench_programs("event_stream", argc, argv);
  if (!programs) return 1;
  const fs::path& zub = programs->zub;
  const std::optional<fs::path>& former = programs->former;
  const fs::path& agent = programs->agent;
  const long clients = env_number("CLIENTS", 100), rate = env_number("RATE", 20000), seconds = env_number("SECONDS", 5);
  std::printf(
      "agent prints %ld lines/s for %ld s; %ld clients read /xyz/events (goal: none dropped, each gets every "
      "entry and Finished; the agent's time with them within 5 %% of its time alone)\n",
      rate, seconds, clients);
  std::printf("%-7s %7s %9s %8s %9s %9s %9s %9s %9s %9s %9s %9s %7s\n", "server", "clients", "finished", "dropped",
              "min recv", "max recv", "entries", "wall s", "cpu s", "peak MB", "agent 0", "agent N", "ratio");
  std::fflush(stdout);
  if (former) {
    Result before = run_server(*former, agent, clients, rate, seconds);
    print("before", before);
    std::fflush(stdout);
  }
  Result after = run_server(zub, agent, clients, rate, seconds);
  print(former ? "after" : "zub", after);
  if (!after.failure.empty()) std::printf("failed: %s\n", after.failure.c_str());
  return after.ok ? 0 : 1;
}

}  // namespace zub::event_stream_bench

int main(int argc, char** argv) { return zub::event_stream_bench::run(argc, argv); }
