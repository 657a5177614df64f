// CPU cost of turning one Claude Code output line into its log entry
// (ClaudeCodeExecutor::parse_output_line, with extract_session_id as the pipeline calls it until
// it gives an id), in ns per line: 300,000 lines of the assistant text the line-cost benchmark's
// fake agent prints (the script of bench/memory_bench.py, about 380 bytes each), then smaller
// samples of the other kinds of line. Each kind runs three times and the best round is shown.
#include <time.h>

#include <cstdio>
#include <string>
#include <vector>

#include "adapters/claude_code.hpp"

namespace zub::parse_line_bench {

double cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

std::string text_line(std::size_t i) {
  return R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"text","text":"line )" +
         std::to_string(i) + " " + std::string(254, 'x') + R"("}]},"session_id":"bench-session"})";
}

std::string tool_use_line(std::size_t i) {
  return R"({"type":"assistant","message":{"id":"msg_)" + std::to_string(i) +
         R"(","type":"message","role":"assistant","content":[{"type":"tool_use","id":"toolu_1","name":"Bash",)"
         R"("input":{"command":"ls -la /tmp","description":"List the files"}}]},"session_id":"bench-session"})";
}

std::string tool_result_line(std::size_t i) {
  return R"({"type":"user","message":{"role":"user","content":[{"tool_use_id":"toolu_1","type":"tool_result",)"
         R"("content":"total )" +
         std::to_string(i) + R"(\ndrwxrwxrwt 1 root root 4096 .\n","is_error":false}]},"session_id":"bench-session"})";
}

std::string result_line(std::size_t) {
  return R"({"type":"result","subtype":"success","is_error":false,"duration_ms":1234,"result":"Done.",)"
         R"("total_cost_usd":0.0123,"usage":{"input_tokens":10,"output_tokens":20},"session_id":"bench-session"})";
}

// Best of three rounds over `lines`, in ns of CPU per line; `parsed` counts the entries made.
double ns_per_line(const std::vector<std::string>& lines, std::size_t& parsed) {
  double best = 0;
  for (int round = 0; round < 3; ++round) {
    ClaudeCodeExecutor executor("claude");
    bool session_known = false;
    parsed = 0;
    const double t0 = cpu_seconds();
    for (const auto& line : lines) {
      if (!session_known) session_known = executor.extract_session_id(line).has_value();
      if (executor.parse_output_line(line)) ++parsed;
    }
    const double ns = (cpu_seconds() - t0) * 1e9 / static_cast<double>(lines.size());
    if (round == 0 || ns < best) best = ns;
  }
  return best;
}

void run(const char* name, std::string (*make)(std::size_t), std::size_t count) {
  std::vector<std::string> lines;
  lines.reserve(count);
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < count; ++i) {
    lines.push_back(make(i + 1));
    bytes += lines.back().size();
  }
  std::size_t parsed = 0;
  const double ns = ns_per_line(lines, parsed);
  std::printf("%-12s %8zu lines of %4zu bytes: %8.1f ns CPU per line (%zu entries)\n", name, count, bytes / count, ns,
              parsed);
}

}  // namespace zub::parse_line_bench

int main() {
  using namespace zub::parse_line_bench;
  run("text", text_line, 300000);
  run("tool_use", tool_use_line, 100000);
  run("tool_result", tool_result_line, 100000);
  run("result", result_line, 100000);
  return 0;
}
