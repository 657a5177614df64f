// LiveServer and ServerProcess: the real zub executable run as `zub server start --port N` under a HOME of its
// own, killed and cleaned up with the object. The port, folder and wait helpers it uses are in
// child_process.hpp. Not thread-safe; one server per caller.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "support/child_process.hpp"

namespace zub::test {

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
