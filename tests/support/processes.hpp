// The processes of this machine as /proc shows them, for tests that check what a server left
// running: a process's state, parent, group, session and nice value, and the live ones (zombies do not count).
#pragma once

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/file_read.hpp"

namespace zub::test {

struct ProcessInfo {
  int pid = 0;
  char state = 0;
  int ppid = 0;
  int pgrp = 0;
  int session = 0;
  int nice = 0;  // the main thread's (a thread's own when read from its file)
};

// State, parent, group, session and nice value from a stat file of /proc (a process's, or a
// thread's under /proc/<pid>/task); none when it is gone.
inline std::optional<ProcessInfo> process_info_at(const std::filesystem::path& stat_file) {
  // A process that ends while its file is read fails the read (ESRCH): it is gone.
  auto read = read_whole_file(stat_file);
  if (!read) return std::nullopt;
  const std::string& stat = *read;
  // "pid (comm) S ppid pgrp ...": the command name may hold spaces and parentheses.
  auto paren = stat.rfind(')');
  ProcessInfo info;
  if (paren == std::string::npos || std::sscanf(stat.c_str(), "%d", &info.pid) != 1 ||
      std::sscanf(stat.c_str() + paren + 1, " %c %d %d %d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %d",
                  &info.state, &info.ppid, &info.pgrp, &info.session, &info.nice) != 5) {
    return std::nullopt;
  }
  return info;
}

inline std::optional<ProcessInfo> process_info(int pid) {
  return process_info_at("/proc/" + std::to_string(pid) + "/stat");
}

// True for a process that has ended (a zombie not yet reaped, or dead).
inline bool has_ended(const ProcessInfo& info) { return info.state == 'Z' || info.state == 'X'; }

// True while `pid` exists and has not ended.
inline bool process_alive(int pid) {
  auto info = process_info(pid);
  return info && !has_ended(*info);
}

// Each thread of process `pid` by its id, with its name (as gdb, `top -H` and profilers show it);
// empty when the process is gone.
inline std::map<std::string, std::string> threads_of(int pid) {
  std::map<std::string, std::string> threads;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name)) threads[task.path().filename().string()] = name;
  }
  return threads;
}

// Every process that has not ended.
inline std::vector<ProcessInfo> live_processes() {
  std::vector<ProcessInfo> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto info = process_info(std::stoi(name));
    if (info && !has_ended(*info)) out.push_back(*info);
  }
  return out;
}

// The live processes whose parent is `pid`.
inline std::vector<int> live_children(int pid) {
  std::vector<int> out;
  for (const auto& info : live_processes()) {
    if (info.ppid == pid) out.push_back(info.pid);
  }
  return out;
}

}  // namespace zub::test
