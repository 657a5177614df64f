// The zub executable started as a server for end-to-end tests: a free port, a temporary home
// folder, and a wait until the server answers. Header-only; one object per test thread.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "support/child_process.hpp"
#include "support/http_client.hpp"

namespace zub::test {

// A port that was free a moment ago on all IPv4 interfaces, below the kernel's ephemeral range
// (32768 and up), so that no outgoing connection or port-0 listener of another test can take it
// between this check and the server's bind.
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
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};

// This process's environment with HOME set to `home` and colours off.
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
    if (http_request(port, "GET", "/xyz/version").status == 200) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// `zub server start --port N` with the given environment, its output kept in `output_dir`.
// Killed when dropped.
class ServerProcess {
 public:
  ServerProcess(const Env& env, const std::filesystem::path& output_dir)
      : port_(free_port()),
        child_({ZUB_EXE, "server", "start", "--port", std::to_string(port_)}, env, output_dir) {
    serving_ = child_.started() && wait_until_serving(child_, port_);
  }

  // False when the server did not come up; out() and err() tell why.
  bool serving() const { return serving_; }
  std::uint16_t port() const { return port_; }
  std::string out() const { return child_.out(); }
  std::string err() const { return child_.err(); }

 private:
  std::uint16_t port_;
  ChildRun child_;
  bool serving_ = false;
};

}  // namespace zub::test
