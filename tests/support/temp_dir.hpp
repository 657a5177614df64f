// A fresh folder under the system's temporary directory, removed with all it holds when the
// object goes. The one temporary folder of the tests. Not thread-safe; one owner.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace zub::test {

struct TempDir {
  std::filesystem::path path;

  // Makes "{temp}/{prefix}-XXXXXX"; throws std::runtime_error when it cannot.
  explicit TempDir(std::string_view prefix = "zub-test") {
    std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("cannot make a temporary folder from " + tmpl);
    path = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // The path of `name` inside the folder, as text.
  std::string file(std::string_view name) const { return (path / name).string(); }
};

}  // namespace zub::test
