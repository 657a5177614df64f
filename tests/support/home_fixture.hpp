// A temporary home folder for configuration tests: the home-folder lookup points at a fresh
// folder for the duration of each test. The file helpers are those of tests/support.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace zub::config_test {

namespace fs = std::filesystem;

inline std::string read_text(const fs::path& p) { return test::read_file(p); }
inline void write_text(const fs::path& p, const std::string& text) { test::write_file(p, text); }

class HomeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string home = home_;
    set_home_dir_lookup([home] { return std::optional<std::string>(home); });
  }
  void TearDown() override { set_home_dir_lookup({}); }

  fs::path config_file() const { return fs::path(home_) / ".zub" / "config.yaml"; }

  // The record loaded with the given file content, and what load printed on standard error.
  std::pair<Config, std::string> load_with(const std::string& content) {
    write_text(config_file(), content);
    return load_capturing();
  }

  std::pair<Config, std::string> load_capturing() {
    ::testing::internal::CaptureStderr();
    Config c = Config::load();
    return {c, ::testing::internal::GetCapturedStderr()};
  }

  // The defaults as load returns them in this home.
  Config loaded_defaults() const {
    Config c;
    c.db_path = home_ + "/.zub/data.db";
    return c;
  }

  // Files in the config folder other than config.yaml (left-over temporary files).
  std::vector<std::string> stray_files() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(config_file().parent_path(), ec)) {
      if (e.path().filename() != "config.yaml") out.push_back(e.path().filename().string());
    }
    return out;
  }

  test::TempDir home_dir_{"zub-config-test"};
  std::string home_ = home_dir_.path.string();
};

}  // namespace zub::config_test
