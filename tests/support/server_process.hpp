// Helpers for tests that run the real zub executable as a server: a free port, a temporary
// folder to serve as HOME, the environment with that HOME, the wait until it answers, and
// LiveServer, which does all of these. Not thread-safe; one server per caller.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include "support/child_process.hpp"
#include "support/http_client.hpp"

namespace zub::server_test {

// A port that was free a moment ago on all IPv4 interfaces.
// A port below the kernel's ephemeral range (32768 and up), so that no outgoing connection or
// port-0 listener of another test can take it between this check and the server's bind.
inline std::uint16_t free_port() {
  static std::mt19937 rng(static_cast<unsigned>(::getpid()) ^
                          static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
  for (;;) {
    auto port = static_cast<std::uint16_t>(20000 + rng() % 12000);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(port);
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (ok) return port;
  }
}

// A fresh folder that is removed with the object.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zub-server-test-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

inline Env env_with_home(const std::filesystem::path& home) {
  Env env = inherited_env();
  env["HOME"] = home.string();
  env["NO_COLOR"] = "1";
  return env;
}

// Waits until the child answers GET /xyz/version on the port; false when it ended or took too long.
inline bool wait_until_serving(ChildRun& child, std::uint16_t port) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (!child.running()) return false;
    if (test::http_request(port, "GET", "/xyz/version").status == 200) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// `zub server start --port N` under a HOME of its own, killed and cleaned up with the object.
// Check ready() before use.
class LiveServer {
 public:
  LiveServer()
      : port_(free_port()),
        child_({ZUB_EXE, "server", "start", "--port", std::to_string(port_)}, env_with_home(home_.path), home_.path) {}

  // True once the server answers; false when it ended or took too long to start.
  bool ready() { return child_.started() && wait_until_serving(child_, port_); }

  std::uint16_t port() const { return port_; }
  const std::filesystem::path& home() const { return home_.path; }
  // What the server wrote so far, for failure messages.
  std::string output() const { return child_.out() + child_.err(); }

 private:
  TempDir home_;  // removed after the child has been killed
  std::uint16_t port_;
  ChildRun child_;
};

}  // namespace zub::server_test
