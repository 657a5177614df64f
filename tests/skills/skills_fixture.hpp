// Fixture of the skill tests: the home-folder lookup points at a fresh temporary folder for
// each test, with helpers that lay out agents' skill folders in it.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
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
