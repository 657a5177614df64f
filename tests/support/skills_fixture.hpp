// Fixture of the skill tests: the home-folder lookup points at a fresh temporary folder for
// each test, with helpers that lay out agents' skill folders in it.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <vector>
#include <map>
#include <sstream>
#include <string>

#include "config/config.hpp"
#include "support/child_process.hpp"

namespace zub::skills_test {

namespace fs = std::filesystem;

inline void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Every regular file below the folder, relative path to content.
inline std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_regular_file()) out[it->path().lexically_relative(root).generic_string()] = read_file(it->path());
  }
  return out;
}

// A FIFO at the path, its folders created.
inline void make_fifo(const fs::path& p) {
  fs::create_directories(p.parent_path());
  ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0) << p;
}

// Runs fn on a thread of its own and gives it 10 s. When it is still running then (waiting on
// one of the FIFOs), each FIFO gets writers that close at once until it ends, so the test
// fails instead of hanging; the result is false.
template <class F>
bool finishes_without_waiting(F fn, const std::vector<fs::path>& fifos) {
  std::packaged_task<void()> task(std::move(fn));
  auto done = task.get_future();
  std::thread worker(std::move(task));
  const bool in_time = done.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  while (done.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
    for (const auto& f : fifos) {
      const int fd = ::open(f.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
    }
  }
  worker.join();
  return in_time;
}

// The id of a process that has ended (a child that exited and was reaped).
inline pid_t ended_process_id() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

// True when an import's staging folder in the skills folder holds a file of that name.
inline bool staged_file(const fs::path& skills_dir, const std::string& name) {
  std::error_code ec;
  for (auto it = fs::directory_iterator(skills_dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (it->path().filename().string().starts_with(".import.") && fs::exists(it->path() / name, ec)) return true;
  }
  return false;
}

class SkillsHome : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string home = home_.path.string();
    set_home_dir_lookup([home] { return std::optional<std::string>(home); });
  }
  void TearDown() override { set_home_dir_lookup({}); }

  const fs::path& home() const { return home_.path; }
  // ~/.{agent folder}/skills, e.g. skills_dir(".claude").
  fs::path skills_dir(const std::string& folder) const { return home_.path / folder / "skills"; }
  // A skill folder with a SKILL.md.
  fs::path skill(const std::string& folder, const std::string& name, const std::string& skill_md) {
    const fs::path dir = skills_dir(folder) / name;
    write_file(dir / "SKILL.md", skill_md);
    return dir;
  }

  test::TempDir home_;
};

}  // namespace zub::skills_test
