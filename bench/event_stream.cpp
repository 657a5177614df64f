// The live event stream under load: a server (Release) whose Claude Code program is the fake
// agent printing RATE lines a second for SECONDS seconds, with CLIENTS WebSocket clients on
// /xyz/events that read as fast as they can. Each client counts the Output events it gets and
// whether it got the Finished event; a client whose connection ends before Finished was dropped.
// Every client should get the stored record's entries and the run's own first and last lines.
//
//   bench_event_stream [path/to/zub] [path/to/former/zub]
//     default zub: the zub beside this program; the former build also comes from $ZUB_FORMER.
//     CLIENTS (100), RATE (20000), SECONDS (5) from the environment.
//
// With a former build both servers run one after the other in the same run and are printed side
// by side. Exits with status 1 when the (new) server drops a client or a client misses an entry.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace zub::event_stream_bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

long env_number(const char* name, long fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtol(v, nullptr, 10) : fallback;
}

std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

int connect_to(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

struct HttpReply {
  int status = 0;
  std::string body;
};

std::string dechunk(std::string_view in) {
  std::string out;
  while (!in.empty()) {
    std::size_t eol = in.find("\r\n");
    if (eol == std::string_view::npos) break;
    std::size_t size = std::strtoul(std::string(in.substr(0, eol)).c_str(), nullptr, 16);
    if (size == 0) break;
    out.append(in.substr(eol + 2, size));
    in.remove_prefix(std::min(in.size(), eol + 2 + size + 2));
  }
  return out;
}

// One request on a connection of its own ("Connection: close").
HttpReply http(std::uint16_t port, const std::string& method, const std::string& target, const std::string& body = "") {
  HttpReply reply;
  int fd = connect_to(port);
  if (fd < 0) return reply;
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nConnection: close\r\n";
  if (!body.empty()) req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  std::string in;
  if (write_all(fd, req)) {
    char buf[65536];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) in.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  std::size_t head_end = in.find("\r\n\r\n");
  if (in.size() < 12 || head_end == std::string::npos) return reply;
  reply.status = std::atoi(in.c_str() + 9);
  std::string head = in.substr(0, head_end);
  std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
  reply.body = in.substr(head_end + 4);
  if (head.find("transfer-encoding: chunked") != std::string::npos) reply.body = dechunk(reply.body);
  return reply;
}

Json data_of(const HttpReply& r) {
  Json j = Json::parse(r.body, nullptr, false);
  return j.is_object() && j.contains("data") ? j["data"] : Json();
}

// --- the reading clients ------------------------------------------------------------------------

struct Client {
  int fd = -1;
  std::string buffer;
  std::size_t outputs = 0;
  bool synced = false;
  bool finished = false;
  bool ended = false;  // the connection ended (before or after Finished)
};

// Opens the WebSocket; false when the upgrade is not answered with 101.
bool open_client(Client& c, std::uint16_t port) {
  c.fd = connect_to(port);
  if (c.fd < 0) return false;
  std::string req = "GET /xyz/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                    "Sec-WebSocket-Version: 13\r\n\r\n";
  if (!write_all(c.fd, req)) return false;
  std::string in;
  char buf[4096];
  while (in.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    in.append(buf, static_cast<std::size_t>(n));
  }
  if (!in.starts_with("HTTP/1.1 101")) return false;
  c.buffer = in.substr(in.find("\r\n\r\n") + 4);
  ::fcntl(c.fd, F_SETFL, ::fcntl(c.fd, F_GETFL) | O_NONBLOCK);
  return true;
}

// Takes the complete frames in the client's buffer.
void take_frames(Client& c) {
  std::size_t at = 0;
  const auto* b = reinterpret_cast<const unsigned char*>(c.buffer.data());
  for (;;) {
    if (c.buffer.size() - at < 2) break;
    const int opcode = b[at] & 0x0f;
    std::uint64_t len = b[at + 1] & 0x7f;
    std::size_t header = 2;
    if (len == 126) {
      if (c.buffer.size() - at < 4) break;
      len = (std::uint64_t{b[at + 2]} << 8) | b[at + 3];
      header = 4;
    } else if (len == 127) {
      if (c.buffer.size() - at < 10) break;
      len = 0;
      for (int i = 0; i < 8; ++i) len = (len << 8) | b[at + 2 + i];
      header = 10;
    }
    if (c.buffer.size() - at < header + len) break;
    std::string_view payload(c.buffer.data() + at + header, len);
    if (opcode == 1) {
      if (payload.starts_with(R"({"type":"Output")")) ++c.outputs;
      else if (payload.starts_with(R"({"type":"Finished")")) c.finished = true;
      else if (payload.starts_with(R"({"type":"Sync")")) c.synced = true;
    } else if (opcode == 8) {
      c.ended = true;
    }
    at += header + len;
  }
  c.buffer.erase(0, at);
}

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
};

double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  auto paren = stat.rfind(')');
  if (paren == std::string::npos) return 0;
  std::istringstream fields(stat.substr(paren + 2));
  std::string f;
  unsigned long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14) utime = std::stoul(f);
    if (i == 15) stime = std::stoul(f);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

long peak_rss_kb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmHWM:")) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

Result run_server(const fs::path& zub, const fs::path& agent_binary, long clients, long rate, long seconds) {
  Result r;
  char pattern[] = "/tmp/zub-event-stream-XXXXXX";
  if (!::mkdtemp(pattern)) {
    r.failure = "no temporary folder";
    return r;
  }
  const fs::path home = pattern;
  fs::create_directories(home / "bin");
  fs::create_symlink(agent_binary, home / "bin" / "claude");

  const std::uint16_t port = free_port();
  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e) {
    std::string_view v = *e;
    if (v.starts_with("HOME=") || v.starts_with("PATH=") || v.starts_with("ZUB_")) continue;
    env_strings.emplace_back(v);
  }
  const char* path = std::getenv("PATH");
  env_strings.push_back("HOME=" + home.string());
  env_strings.push_back("PATH=" + (home / "bin").string() + ":" + (path ? path : "/usr/bin:/bin"));
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string arg0 = zub.string(), arg1 = "server", arg2 = "start", arg3 = "--port", arg4 = std::to_string(port);
  char* argv[] = {arg0.data(), arg1.data(), arg2.data(), arg3.data(), arg4.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string log = (home / "server.log").string();
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  int spawned = ::posix_spawn(&pid, arg0.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);

  auto finish = [&](std::string failure) {
    r.failure = std::move(failure);
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
    std::error_code ec;
    fs::remove_all(home, ec);
    return r;
  };
  if (spawned != 0) return finish("cannot start " + arg0);

  const auto start_deadline = Clock::now() + std::chrono::seconds(30);
  while (http(port, "GET", "/xyz/version").status != 200) {
    if (Clock::now() > start_deadline) return finish("server did not answer");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  const long lines = rate * seconds;
  Json todo = {{"title", "event stream bench"},
               {"prompt", "[[fake:scenario=long;lines=" + std::to_string(lines) + ";rate=" + std::to_string(rate) + "]]"}};
  Json created = data_of(http(port, "POST", "/xyz/todos", todo.dump()));
  if (!created.contains("id")) return finish("cannot create the todo");

  std::vector<Client> all(static_cast<std::size_t>(clients));
  for (auto& c : all) {
    if (!open_client(c, port)) return finish("a client could not connect");
  }
  r.clients = all.size();

  const double cpu_before = cpu_seconds(pid);
  const auto t0 = Clock::now();
  Json started = data_of(http(port, "POST", "/xyz/execute", Json{{"todo_id", created["id"]}}.dump()));
  if (!started.contains("record_id")) return finish("execute failed");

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
  const std::string record_path = "/xyz/execution-records/" + std::to_string(started["record_id"].get<long>());
  Json record;
  for (int i = 0; i < 600; ++i) {
    record = data_of(http(port, "GET", record_path));
    if (record.is_object() && record["status"] != "running") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  r.server_cpu = cpu_seconds(pid) - cpu_before;
  r.peak_rss_kb = peak_rss_kb(pid);
  if (record.is_object() && record["logs"].is_string()) {
    Json logs = Json::parse(record["logs"].get<std::string>(), nullptr, false);
    // Every stored entry, and the run's own first and last lines, which are not stored.
    if (logs.is_array()) r.expected = logs.size() + 2;
  }

  r.min_outputs = all.empty() ? 0 : SIZE_MAX;
  for (auto& c : all) {
    r.min_outputs = std::min(r.min_outputs, c.outputs);
    r.max_outputs = std::max(r.max_outputs, c.outputs);
    if (c.finished) ++r.finished;
    if (!c.finished) ++r.dropped;
    if (c.finished && c.outputs == r.expected) ++r.complete;
    ::close(c.fd);
  }
  r.ok = r.expected > 0 && r.complete == r.clients;
  return finish(r.expected == 0 ? "record not found" : "");
}

void print(const char* name, const Result& r) {
  if (r.clients == 0) {
    std::printf("%-7s %s\n", name, r.failure.c_str());
    return;
  }
  std::printf("%-7s %7zu %9zu %8zu %9zu %9zu %9zu %9.1f %9.1f %9.1f\n", name, r.clients, r.finished, r.dropped,
              r.min_outputs, r.max_outputs, r.expected, r.seconds, r.server_cpu, r.peak_rss_kb / 1024.0);
}

int run(int argc, char** argv) {
  const fs::path self_dir = fs::canonical("/proc/self/exe").parent_path();
  const fs::path zub = argc > 1 ? fs::path(argv[1]) : self_dir / "zub";
  std::optional<fs::path> former;
  if (argc > 2) former = argv[2];
  else if (const char* f = std::getenv("ZUB_FORMER"); f && *f) former = f;
  const fs::path agent = self_dir / "fakes" / "fake_agent";
  for (const auto& p : {zub, agent}) {
    if (!fs::exists(p)) {
      std::fprintf(stderr, "event_stream: %s not found\n", p.c_str());
      return 1;
    }
  }
  const long clients = env_number("CLIENTS", 100), rate = env_number("RATE", 20000), seconds = env_number("SECONDS", 5);
  std::printf("agent prints %ld lines/s for %ld s; %ld clients read /xyz/events (goal: none dropped, each gets every "
              "entry and Finished)\n",
              rate, seconds, clients);
  std::printf("%-7s %7s %9s %8s %9s %9s %9s %9s %9s %9s\n", "server", "clients", "finished", "dropped", "min recv",
              "max recv", "entries", "wall s", "cpu s", "peak MB");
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
