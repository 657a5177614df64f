// The web UI's files, built into the executable (cmake/embed.cmake) and served from memory.
// The table is constant for the life of the process; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zub::http {

// One embedded file as the build lays it out.
struct EmbeddedFile {
  const char* path;  // relative to the web UI's output folder, "/"-separated, no leading slash
  const unsigned char* begin;
  const unsigned char* end;
};

// The build's table (generated code; every program that links zub_core has it).
std::span<const EmbeddedFile> embedded_web_files();

struct AssetFile {
  std::string_view path;
  std::string_view data;  // the file's bytes; lives as long as the table's storage

  std::array<std::uint8_t, 32> sha256() const;
};

// A table of files sorted by path in byte order.
class Assets {
 public:
  explicit Assets(std::vector<AssetFile> files);

  // The built-in web UI.
  static const Assets& embedded();

  // The file stored under exactly this path once every backslash is read as "/"; no other
  // normalisation (case, leading slash, "." and ".." segments all count).
  std::optional<AssetFile> get(std::string_view path) const;

  const std::vector<AssetFile>& files() const { return files_; }

 private:
  std::vector<AssetFile> files_;
};

}  // namespace zub::http
