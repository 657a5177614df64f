// Live clients that come and go while runs stream, against a Release server:
//  1. on an idle server, CLOSERS (500) clients open /xyz/events and close at once; the server's
//     descriptors and sockets a second later (goal: sockets back to what it held before, not one
//     per client left);
//  2. RUNS (20) runs print LINES (20,000) lines each, spread over CHURN_SECONDS (30), while
//     CONCURRENT (200) clients at a time connect, read five frames (the Sync snapshot and four
//     events) and leave, over and over until the runs are done. Measured: the server's peak
//     memory during the churn and its memory 5 s after (goals: peak below 300 MB, after within
//     30 MB of idle), the connections made and how many got their first frame within 2 s, the
//     runs that stored every line (goal: all), and the descriptors left once every client is gone.
// A server whose memory passes MEM_CAP_MB (4096) is stopped and reported as such.
//
//   bench_event_churn [path/to/zub] [path/to/former/zub]
//     default zub: the zub beside this program; the former build also comes from $ZUB_FORMER.
//
// With a former build both servers run one after the other in the same run and are printed side
// by side. Exits with status 1 when the (new) server misses a goal.
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "live_server.hpp"

namespace zub::event_churn_bench {

namespace fs = std::filesystem;
using namespace zub::bench;
using namespace std::chrono_literals;

struct Settings {
  long closers = 500;
  long runs = 20;
  long lines = 20000;
  long churn_seconds = 30;
  long concurrent = 200;
  long mem_cap_mb = 4096;
};

struct Result {
  std::string failure;
  Descriptors fds_idle;  // before the closers
  Descriptors fds_after_closers;
  double idle_mb = 0;
  double peak_mb = 0;   // highest RSS sampled during the churn and the runs
  double after_mb = 0;  // 5 s after the last run ended and the last client left
  bool capped = false;
  long connections = 0;
  long first_within_2s = 0;
  long runs_complete = 0;        // runs that stored every line
  double runs_seconds = 0;       // from the first start to the last run's end (or the time limit)
  long runs_ended_in_churn = 0;  // runs that ended while the clients came and went
  Descriptors fds_after_churn;
};

double rss_mb(pid_t pid) { return static_cast<double>(status_kb(pid, "VmRSS")) / 1024.0; }

// Opens /xyz/events with blocking reads that give up after 10 s; -1 when the upgrade fails.
int open_blocking_client(std::uint16_t port, std::string& rest) {
  Client c;
  if (!open_client(c, port)) {
    if (c.fd >= 0) ::close(c.fd);
    return -1;
  }
  ::fcntl(c.fd, F_SETFL, ::fcntl(c.fd, F_GETFL) & ~O_NONBLOCK);
  timeval tv{10, 0};
  ::setsockopt(c.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  rest = std::move(c.buffer);
  return c.fd;
}

// Counts the frames of a server's stream without keeping their payloads (a Sync frame can be
// tens of megabytes): only each header is gathered, the payload is skipped.
struct FrameCounter {
  std::string head;
  std::uint64_t left = 0;  // payload bytes of the current frame still to come
  bool in_payload = false;
  std::size_t frames = 0;  // complete frames

  void feed(const char* p, std::size_t n) {
    while (n > 0) {
      if (in_payload) {
        const auto k = static_cast<std::size_t>(std::min<std::uint64_t>(left, n));
        left -= k;
        p += k;
        n -= k;
        if (left == 0) {
          in_payload = false;
          ++frames;
        }
        continue;
      }
      head.push_back(*p++);
      --n;
      if (head.size() < 2) continue;
      const auto len7 = static_cast<unsigned char>(head[1]) & 0x7f;
      const std::size_t need = len7 == 126 ? 4 : len7 == 127 ? 10 : 2;
      if (head.size() < need) continue;
      std::uint64_t len = len7;
      if (need > 2) {
        len = 0;
        for (std::size_t i = 2; i < need; ++i) len = (len << 8) | static_cast<unsigned char>(head[i]);
      }
      head.clear();
      if (len == 0) {
        ++frames;
      } else {
        in_payload = true;
        left = len;
      }
    }
  }
};

// One churning client slot: connect, read five frames, leave; again until `stop`.
void churn(std::uint16_t port, const std::atomic<bool>& stop, std::atomic<long>& connections,
           std::atomic<long>& first_within_2s) {
  std::vector<char> buf(1 << 16);
  while (!stop) {
    const auto t0 = Clock::now();
    std::string rest;
    const int fd = open_blocking_client(port, rest);
    if (fd < 0) {
      std::this_thread::sleep_for(10ms);
      continue;
    }
    ++connections;
    FrameCounter counter;
    counter.feed(rest.data(), rest.size());
    bool first_seen = false;
    for (;;) {
      if (!first_seen && counter.frames > 0) {
        first_seen = true;
        if (Clock::now() - t0 <= 2s) ++first_within_2s;
      }
      if (counter.frames >= 5 || stop) break;
      const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      counter.feed(buf.data(), static_cast<std::size_t>(n));
    }
    ::close(fd);
  }
}

Result run_server(const fs::path& zub, const fs::path& agent_binary, const Settings& s) {
  Result r;
  ServerProcess server(zub, agent_binary);
  if (!server.failure().empty()) {
    r.failure = server.failure();
    return r;
  }
  const std::uint16_t port = server.port();
  const pid_t pid = server.pid();

  // 1. Clients that close at once, on an idle server.
  {
    std::string rest;
    int warm = open_blocking_client(port, rest);  // the server's pools are up
    if (warm >= 0) ::close(warm);
    std::this_thread::sleep_for(1s);
    r.fds_idle = open_descriptors(pid);
    for (long i = 0; i < s.closers; ++i) {
      int fd = open_blocking_client(port, rest);
      if (fd >= 0) ::close(fd);
    }
    std::this_thread::sleep_for(1s);
    r.fds_after_closers = open_descriptors(pid);
  }

  // 2. The churn while the runs stream.
  std::this_thread::sleep_for(2s);
  r.idle_mb = rss_mb(pid);
  std::atomic<bool> stop_sampling{false};
  std::atomic<bool> capped{false};
  double peak = r.idle_mb;
  std::thread sampler([&] {
    while (!stop_sampling) {
      const double now = rss_mb(pid);
      peak = std::max(peak, now);
      if (now > static_cast<double>(s.mem_cap_mb)) {
        capped = true;
        return;
      }
      std::this_thread::sleep_for(50ms);
    }
  });

  const long rate = std::max<long>(1, s.lines / s.churn_seconds);
  const auto t0 = Clock::now();
  std::vector<StartedRun> runs;
  for (long i = 0; i < s.runs; ++i) {
    auto run =
        start_run(port, "churn run " + std::to_string(i),
                  "[[fake:scenario=long;lines=" + std::to_string(s.lines) + ";rate=" + std::to_string(rate) + "]]");
    if (run) runs.push_back(*run);
  }
  std::atomic<bool> stop_churn{false};
  std::atomic<long> connections{0}, first_within_2s{0};
  std::vector<std::thread> clients;
  for (long i = 0; i < s.concurrent; ++i) {
    clients.emplace_back(churn, port, std::cref(stop_churn), std::ref(connections), std::ref(first_within_2s));
  }
  // The churn goes on until every run has ended (or the cap or a time limit is reached). The
  // todos are polled, not the records: reading the logs would cost the server memory of its own.
  std::vector<bool> ended(runs.size(), false);
  const auto limit = t0 + std::chrono::seconds(s.churn_seconds * 4 + 60);
  while (!capped && Clock::now() < limit) {
    std::size_t open = 0;
    for (std::size_t i = 0; i < runs.size(); ++i) {
      if (!ended[i]) ended[i] = todo_finished(port, runs[i].todo_id);
      if (!ended[i]) ++open;
    }
    if (open == 0) break;
    std::this_thread::sleep_for(500ms);
  }
  r.runs_seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  r.runs_ended_in_churn = static_cast<long>(std::count(ended.begin(), ended.end(), true));
  stop_churn = true;
  for (auto& t : clients) t.join();
  r.connections = connections;
  r.first_within_2s = first_within_2s;
  std::this_thread::sleep_for(5s);
  stop_sampling = true;
  sampler.join();
  r.capped = capped;
  r.peak_mb = peak;
  r.after_mb = rss_mb(pid);
  r.fds_after_churn = open_descriptors(pid);
  // Every line stored: the session start, the lines and the result.
  for (const auto& run : runs) {
    if (stored_entries(finished_record(port, run.record_id, 5s)) == s.lines + 2) ++r.runs_complete;
  }
  if (r.capped) r.failure = "memory passed the cap of " + std::to_string(s.mem_cap_mb) + " MB";
  return r;
}

void print(const char* name, const Result& r, const Settings& s) {
  std::printf(
      "%-7s descriptors (sockets): idle %zu (%zu), after %ld connect-and-close %zu (%zu), after the churn %zu (%zu)\n",
      name, r.fds_idle.all, r.fds_idle.sockets, s.closers, r.fds_after_closers.all, r.fds_after_closers.sockets,
      r.fds_after_churn.all, r.fds_after_churn.sockets);
  std::printf("%-7s RSS idle %.1f MB, peak %.1f MB, 5 s after %.1f MB (+%.1f)%s\n", name, r.idle_mb, r.peak_mb,
              r.after_mb, r.after_mb - r.idle_mb, r.capped ? " [stopped at the cap]" : "");
  std::printf(
      "%-7s connections %ld, first frame within 2 s %ld (%.1f %%); runs storing every line %ld of %ld; %ld of "
      "them ended during the churn, which stopped after %.1f s\n",
      name, r.connections, r.first_within_2s,
      r.connections > 0 ? 100.0 * static_cast<double>(r.first_within_2s) / static_cast<double>(r.connections) : 0.0,
      r.runs_complete, s.runs, r.runs_ended_in_churn, r.runs_seconds);
  if (!r.failure.empty()) std::printf("%-7s failed: %s\n", name, r.failure.c_str());
  std::fflush(stdout);
}

int run(int argc, char** argv) {
  const auto programs = bench_programs("event_churn", argc, argv);
  if (!programs) return 1;
  const fs::path& zub = programs->zub;
  const std::optional<fs::path>& former = programs->former;
  const fs::path& agent = programs->agent;
  Settings s;
  s.closers = env_number("CLOSERS", s.closers);
  s.runs = env_number("RUNS", s.runs);
  s.lines = env_number("LINES", s.lines);
  s.churn_seconds = std::max(1L, env_number("CHURN_SECONDS", s.churn_seconds));
  s.concurrent = env_number("CONCURRENT", s.concurrent);
  s.mem_cap_mb = env_number("MEM_CAP_MB", s.mem_cap_mb);
  std::printf(
      "%ld connect-and-close on an idle server; then %ld runs of %ld lines over ~%ld s while %ld clients at a "
      "time connect, read 5 frames and leave (goals: descriptors back to idle, peak < 300 MB, after within 30 MB "
      "of idle, every run stores every line)\n",
      s.closers, s.runs, s.lines, s.churn_seconds, s.concurrent);
  std::fflush(stdout);
  if (former) print("before", run_server(*former, agent, s), s);
  Result after = run_server(zub, agent, s);
  print(former ? "after" : "zub", after, s);
  // Sockets, not all descriptors: the runs open database connections of the blocking threads.
  const bool ok = after.failure.empty() && after.fds_after_closers.sockets <= after.fds_idle.sockets + 2 &&
                  after.fds_after_churn.sockets <= after.fds_idle.sockets + 2 && after.peak_mb < 300 &&
                  after.runs_complete == s.runs && after.after_mb - after.idle_mb <= 30;
  if (!ok) std::printf("goal not met\n");
  return ok ? 0 : 1;
}

}  // namespace zub::event_churn_bench

int main(int argc, char** argv) { return zub::event_churn_bench::run(argc, argv); }
