// The older per-agent program paths of the settings file, which also seed the executor table.
// A plain value.
#pragma once

#include <string>

namespace zub {

// Older per-agent program paths: a bare command name (looked up on PATH) or a path.
struct ExecutorPaths {
  std::string opencode = "opencode";
  std::string hermes = "hermes";
  std::string joinai = "joinai";
  std::string claude_code = "claude";
  std::string codebuddy = "codebuddy";
  std::string kimi = "kimi";
  std::string atomcode = "atomcode";
  std::string codex = "codex";

  static ExecutorPaths defaults() { return {}; }
  bool operator==(const ExecutorPaths&) const = default;
};

}  // namespace zub
