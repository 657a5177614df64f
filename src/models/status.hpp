// The status and executor enumerations, with their one text form each.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/expected.hpp"
#include "common/json_codec.hpp"

namespace zub {

enum class TodoStatus : std::uint8_t { pending, in_progress, running, completed, failed, cancelled };
enum class ExecutionStatus : std::uint8_t { running, success, failed };
// The agent programs; each one's names, program and folders are in models/agents.hpp.
enum class ExecutorType : std::uint8_t { Joinai, Claudecode, Codebuddy, Opencode, Atomcode, Hermes, Kimi, Codex };

// Exact, case-sensitive parsing; the error is "unknown status: {text}".
Expected<TodoStatus, std::string> parse_todo_status(std::string_view text);
// The error is "unknown execution status: {text}".
Expected<ExecutionStatus, std::string> parse_execution_status(std::string_view text);

std::string_view to_text(TodoStatus s);
std::string_view to_text(ExecutionStatus s);
std::string_view to_text(ExecutorType t);     // "claudecode"
std::string_view debug_name(ExecutorType t);  // "Claudecode"

}  // namespace zub

template <>
struct zub::json::EnumDescribe<zub::TodoStatus> {
  static constexpr std::array<std::string_view, 6> names = {"pending",   "in_progress", "running",
                                                            "completed", "failed",      "cancelled"};
};

template <>
struct zub::json::EnumDescribe<zub::ExecutionStatus> {
  static constexpr std::array<std::string_view, 3> names = {"running", "success", "failed"};
};
