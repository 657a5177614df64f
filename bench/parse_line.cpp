// CPU cost of turning one Claude Code output line into its log entry
// (ClaudeCodeExecutor::parse_output_line, with extract_session_id as the pipeline calls it until
// it gives an id), in ns per line: 300,000 lines of the assistant text the line-cost benchmark's
// fake agent prints (the script of bench/memory_bench.py, about 380 bytes each), then smaller
// samples of the other kinds of line. As in the output pipeline, the lines are parsed a read of
// up to 256 KiB at a time, just after that read was copied into the buffer (the copy is not
// timed). Each kind runs three times and the best round is shown.
#include <time.h>

#include <cstdio>
#include <string>
#include <string_view>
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
constexpr std::size_t kReadBytes = 256 * 1024;

// Best of three rounds over `lines`, in ns of CPU per line; `parsed` counts the entries made.
double ns_per_line(const std::vector<std::string>& lines, std::size_t& parsed) {
  std::string read_buffer;
  read_buffer.reserve(kReadBytes);
  std::vector<std::string_view> read_lines;
  double best = 0;
  for (int round = 0; round < 3; ++round) {
    ClaudeCodeExecutor executor("claude");
    bool session_known = false;
    parsed = 0;
    double seconds = 0;
    for (std::size_t next = 0; next < lines.size();) {
      // One read: whole lines up to its size, then views of them.
      read_buffer.clear();
      std::size_t end = next;
      for (; end < lines.size() && read_buffer.size() + lines[end].size() + 1 <= kReadBytes; ++end) {
        read_buffer += lines[end];
        read_buffer += '\n';
      }
      read_lines.clear();
      for (std::size_t at = 0; at < read_buffer.size();) {
        const std::size_t eol = read_buffer.find('\n', at);
        read_lines.emplace_back(read_buffer.data() + at, eol - at);
        at = eol + 1;
      }
      next = end;
      const double t0 = cpu_seconds();
      for (const std::string_view line : read_lines) {
        if (!session_known) session_known = executor.extract_session_id(line).has_value();
        if (executor.parse_output_line(line)) ++parsed;
      }
      seconds += cpu_seconds() - t0;
    }
    const double ns = seconds * 1e9 / static_cast<double>(lines.size());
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

// With an argument (text, tool_use, tool_result or result) only that kind runs, for a profiler.
int main(int argc, char** argv) {
  using namespace zub::parse_line_bench;
  const std::string only = argc > 1 ? argv[1] : "";
  auto wanted = [&](const char* name) { return only.empty() || only == name; };
  if (wanted("text")) run("text", text_line, 300000);
  if (wanted("tool_use")) run("tool_use", tool_use_line, 100000);
  if (wanted("tool_result")) run("tool_result", tool_result_line, 100000);
  if (wanted("result")) run("result", result_line, 100000);
  return 0;
}
