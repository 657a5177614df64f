// What the benchmarks that drive a live server share: a Release zub started as a process of its
// own (HOME in a fresh folder under /tmp, the fake agent as `claude` first on PATH) on a free
// loopback port, plain HTTP requests, WebSocket clients of /xyz/events that count the frames they
// get, and the server's CPU time, memory and descriptors from /proc. Header only: every
// bench/*.cpp is a program.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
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
#include <utility>
#include <vector>

extern char** environ;

namespace zub::bench {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

inline long env_number(const char* name, long fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtol(v, nullptr, 10) : fallback;
}

// The executables a side-by-side benchmark runs: this build's zub (argv[1], else beside the
// benchmark), a former build (argv[2], else $ZUB_FORMER) and the fake agent beside the benchmark;
// none, after a line on standard error, when one of them is missing.
struct BenchPrograms {
  std::filesystem::path zub;
  std::optional<std::filesystem::path> former;
  std::filesystem::path agent;
};

inline std::optional<BenchPrograms> bench_programs(const char* name, int argc, char** argv) {
  namespace fs = std::filesystem;
  const fs::path self_dir = fs::canonical("/proc/self/exe").parent_path();
  BenchPrograms out;
  out.zub = argc > 1 ? fs::path(argv[1]) : self_dir / "zub";
  if (argc > 2) {
    out.former = argv[2];
  } else if (const char* f = std::getenv("ZUB_FORMER"); f && *f) {
    out.former = f;
  }
  out.agent = self_dir / "fakes" / "fake_agent";
  for (const auto& p : {out.zub, out.agent}) {
    if (!fs::exists(p)) {
      std::fprintf(stderr, "%s: %s not found\n", name, p.c_str());
      return std::nullopt;
    }
  }
  return out;
}

inline std::uint16_t free_port() {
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

inline int connect_to(std::uint16_t port) {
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

inline bool write_all(int fd, std::string_view bytes) {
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

inline std::string dechunk(std::string_view in) {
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
inline HttpReply http(std::uint16_t port, const std::string& method, const std::string& target,
                      const std::string& body = "") {
  HttpReply reply;
  int fd = connect_to(port);
  if (fd < 0) return reply;
  std::string req =
      method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n";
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

inline Json data_of(const HttpReply& r) {
  Json j = Json::parse(r.body, nullptr, false);
  return j.is_object() && j.contains("data") ? j["data"] : Json();
}

// --- clients of /xyz/events ---------------------------------------------------------------------

struct Client {
  int fd = -1;
  std::string buffer;
  std::size_t frames = 0;  // text frames
  std::size_t outputs = 0;
  bool synced = false;
  bool finished = false;
  bool ended = false;  // the connection ended (before or after Finished)
};

// Opens the WebSocket; false when the upgrade is not answered with 101.
inline bool open_client(Client& c, std::uint16_t port) {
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
inline void take_frames(Client& c) {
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
      ++c.frames;
      if (payload.starts_with(R"({"type":"Output")"))
        ++c.outputs;
      else if (payload.starts_with(R"({"type":"Finished")"))
        c.finished = true;
      else if (payload.starts_with(R"({"type":"Sync")"))
        c.synced = true;
    } else if (opcode == 8) {
      c.ended = true;
    }
    at += header + len;
  }
  c.buffer.erase(0, at);
}

inline double cpu_seconds(pid_t pid) {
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

inline long peak_rss_kb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmHWM:")) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

// A field of /proc/<pid>/status in kB ("VmRSS", "VmHWM"); 0 when it cannot be read.
inline long status_kb(pid_t pid, std::string_view field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
    }
  }
  return 0;
}

// How many descriptors the process holds, and how many of them are sockets.
struct Descriptors {
  std::size_t all = 0;
  std::size_t sockets = 0;
};

inline Descriptors open_descriptors(pid_t pid) {
  std::error_code ec;
  Descriptors d;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++d.all;
    std::error_code link_ec;
    if (std::filesystem::read_symlink(it->path(), link_ec).string().starts_with("socket:")) ++d.sockets;
  }
  return d;
}

// A zub server process with a data folder of its own; stopped (SIGTERM, then waited for) and its
// folder removed when it goes.
class ServerProcess {
 public:
  // Starts `zub server start` and waits (at most 30 s) until GET /xyz/version answers; `env`
  // adds variables. failure() says why when it did not come up.
  ServerProcess(const std::filesystem::path& zub, const std::filesystem::path& agent_binary,
                const std::vector<std::string>& env = {}) {
    namespace fs = std::filesystem;
    char pattern[] = "/tmp/zub-bench-server-XXXXXX";
    if (!::mkdtemp(pattern)) {
      failure_ = "no temporary folder";
      return;
    }
    home_ = pattern;
    fs::create_directories(home_ / "bin");
    fs::create_symlink(agent_binary, home_ / "bin" / "claude");
    port_ = free_port();
    std::vector<std::string> env_strings;
    for (char** e = environ; *e; ++e) {
      std::string_view v = *e;
      if (v.starts_with("HOME=") || v.starts_with("PATH=") || v.starts_with("ZUB_")) continue;
      env_strings.emplace_back(v);
    }
    const char* path = std::getenv("PATH");
    env_strings.push_back("HOME=" + home_.string());
    env_strings.push_back("PATH=" + (home_ / "bin").string() + ":" + (path ? path : "/usr/bin:/bin"));
    env_strings.insert(env_strings.end(), env.begin(), env.end());
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string arg0 = zub.string(), arg1 = "server", arg2 = "start", arg3 = "--port", arg4 = std::to_string(port_);
    char* argv[] = {arg0.data(), arg1.data(), arg2.data(), arg3.data(), arg4.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string log = (home_ / "server.log").string();
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const int spawned = ::posix_spawn(&pid_, arg0.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
      pid_ = -1;
      failure_ = "cannot start " + arg0;
      return;
    }
    // In the benchmark's own session and process group, as from a shell.
    static bool mode_told = false;
    if (!std::exchange(mode_told, true)) std::printf("start mode: started from a shell\n");
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (http(port_, "GET", "/xyz/version").status != 200) {
      if (Clock::now() > deadline) {
        failure_ = "server did not answer";
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~ServerProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    if (!home_.empty()) std::filesystem::remove_all(home_, ec);
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  const std::string& failure() const { return failure_; }
  std::uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }
  const std::filesystem::path& home() const { return home_; }

 private:
  std::filesystem::path home_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
  std::string failure_;
};

struct StartedRun {
  long todo_id = 0;
  long record_id = 0;
};

// Creates a todo whose prompt is `prompt` and starts it; none when either step failed.
inline std::optional<StartedRun> start_run(std::uint16_t port, const std::string& title, const std::string& prompt) {
  Json created = data_of(http(port, "POST", "/xyz/todos", Json{{"title", title}, {"prompt", prompt}}.dump()));
  if (!created.contains("id")) return std::nullopt;
  Json started = data_of(http(port, "POST", "/xyz/execute", Json{{"todo_id", created["id"]}}.dump()));
  if (!started.contains("record_id")) return std::nullopt;
  return StartedRun{created["id"].get<long>(), started["record_id"].get<long>()};
}

// Whether the todo's run has ended (its status is final), without reading the run's log.
inline bool todo_finished(std::uint16_t port, long todo_id) {
  Json todo = data_of(http(port, "GET", "/xyz/todos/" + std::to_string(todo_id)));
  return todo.is_object() && (todo["status"] == "completed" || todo["status"] == "failed");
}

// The record once it is no longer running (waiting at most `limit`); null when it never got there.
inline Json finished_record(std::uint16_t port, long record_id, std::chrono::seconds limit = std::chrono::seconds(60)) {
  const std::string path = "/xyz/execution-records/" + std::to_string(record_id);
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    Json record = data_of(http(port, "GET", path));
    if (record.is_object() && record["status"] != "running") return record;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return Json();
}

// How many entries the record's stored log holds; -1 when it is not a JSON array.
inline long stored_entries(const Json& record) {
  if (!record.is_object() || !record["logs"].is_string()) return -1;
  Json logs = Json::parse(record["logs"].get<std::string>(), nullptr, false);
  return logs.is_array() ? static_cast<long>(logs.size()) : -1;
}

}  // namespace zub::bench
