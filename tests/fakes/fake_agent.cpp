// fake_agent: a stand-in for the eight agent programs, for tests that run an agent.
//
// Output format. The first of these names it:
//   - a first argument "--fake-format=NAME";
//   - the environment variable ZUB_FAKE_FORMAT;
//   - the base name of argv[0]: tests make symlinks named claude, codex, opencode, joinai,
//     codebuddy, kimi, hermes or atomcode that point at this program.
// A format without a dialect below (or an unknown name) makes the program print a message on
// standard error and exit with status 97.
//
// Record. When ZUB_FAKE_RECORD names a file, the program appends one JSON line to it before any
// output: {"format", "argv0", "argv" (the arguments after argv[0]), "cwd", "pid", "pgid", "sid",
// "stdin" ("eof", "open" or "closed"), "params" (the scenario settings), "child_pid" (when a
// child was started)}.
//
// Scenario. Settings "key=value" separated by ";" come from ZUB_FAKE_SCENARIO and then from a
// directive "[[fake:key=value;...]]" found anywhere in an argument (normally the prompt); the
// directive's keys win. Keys:
//   scenario  ok (default) | fail | long | sleep | badutf8 | silent | script
//             ok: session start, thinking, one tool call with its result, a message, success
//             fail: session start, an stderr line "Error: fake failure", a failed finish; exit 1
//             long: session start, `lines` messages "line <i>" at full speed (or `rate` a
//                   second), success
//             sleep: session start, a message "sleeping", a pause of `ms`, success
//             badutf8: session start, a message line holding bytes that are not UTF-8, success
//             silent: no output
//             script: the steps of the file `file` (or ZUB_FAKE_SCRIPT), one per line:
//               "1 <text>" / "2 <text>"     the text and a line feed on stdout / stderr
//               "raw1 <hex>" / "raw2 <hex>" the bytes as given (no line feed added)
//               "sleep <ms>", "spawn-child", "exit <code>", "signal <number>"
//               "wait <path>"               until the file exists (the test says when)
//   lines     number of messages of "long" (default 1000)
//   rate      messages per second of "long", spread evenly (default 0: as fast as possible)
//   ms        pause of "sleep" (default 60000)
//   pause     milliseconds to wait after every stdout line (default 0)
//   result    final result text (default "done"; "fake failure" for fail)
//   model     model name announced at session start (default "fake-model")
//   exit      exit status (default 0, 1 for fail)
//   signal    end by raising this signal instead of exiting
//   progress_file "long" only: after each message is written, the number written so far (20
//             digits) is written over the start of this file, so a reader knows how many lines
//             had reached the pipe when the program was killed
//   until     before its finish, wait until this file exists (a run that goes on until the
//             test says so; every scenario but silent and script, whose steps wait so)
//   text      "long" only: the text of every message instead of "line <i>" (identical lines)
//   elapsed_file  after the last line, write the seconds since the start into this file (how
//             long the agent took, including any time its writes waited for the reader)
//   child     1: first start a child process that stays in this process group and sleeps
//             `child_ms` (default 300000); child_stdio=null detaches its standard streams
//
// Adding a format: write a function that fills a `Dialect` (the stdout lines of a session start,
// a thinking step, a tool call with its result, a message and the finish, in that agent's own
// line format) and add it to `dialect_for`. Scenarios are written once in terms of a Dialect.
// A dialect line made with on_stderr() is written on standard error instead (Kimi, AtomCode).
// The hermes format also writes $HOME/.hermes/sessions/session_20241214_120000_fake.json with a
// todo list when it prints its tool call, as Hermes keeps its session there.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zub::fake_agent {

using Json = nlohmann::ordered_json;
using Lines = std::vector<std::string>;

std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

struct Finish {
  bool success = true;
  std::string result;
  std::uint64_t input_tokens = 120;
  std::uint64_t output_tokens = 45;
  double cost_usd = 0.0125;
  std::uint64_t duration_ms = 1500;
};

// The stdout lines of one agent's format.
struct Dialect {
  std::function<Lines(const std::string& model)> session_start;
  std::function<Lines(const std::string& text)> thinking;
  std::function<Lines(const std::string& command, const std::string& output)> tool;
  std::function<Lines(const std::string& text)> message;
  std::function<Lines(const Finish& finish)> finish;
};

// --- Claude Code stream-json (also written by CodeBuddy) ------------------------------------------

Json claude_chat(const char* type, Json blocks) {
  return Json{{"type", type}, {"message", Json{{"role", type}, {"content", std::move(blocks)}}}};
}

Dialect claude_dialect(std::string session_id) {
  Dialect d;
  d.session_start = [session_id](const std::string& model) {
    return Lines{dump(Json{{"type", "system"}, {"subtype", "init"}, {"session_id", session_id}, {"model", model}})};
  };
  d.thinking = [](const std::string& text) {
    return Lines{dump(claude_chat("assistant", Json::array({Json{{"type", "thinking"}, {"thinking", text}}})))};
  };
  d.tool = [](const std::string& command, const std::string& output) {
    Json use = {{"type", "tool_use"}, {"id", "toolu_1"}, {"name", "Bash"}, {"input", Json{{"command", command}}}};
    Json result = {{"type", "tool_result"}, {"tool_use_id", "toolu_1"}, {"content", output}};
    return Lines{dump(claude_chat("assistant", Json::array({use}))), dump(claude_chat("user", Json::array({result})))};
  };
  d.message = [](const std::string& text) {
    return Lines{dump(claude_chat("assistant", Json::array({Json{{"type", "text"}, {"text", text}}})))};
  };
  d.finish = [session_id](const Finish& f) {
    Json usage = {{"input_tokens", f.input_tokens}, {"output_tokens", f.output_tokens}};
    return Lines{dump(Json{{"type", "result"},
                           {"subtype", f.success ? "success" : "error_during_execution"},
                           {"is_error", !f.success},
                           {"duration_ms", f.duration_ms},
                           {"result", f.result},
                           {"session_id", session_id},
                           {"total_cost_usd", f.cost_usd},
                           {"usage", usage}})};
  };
  return d;
}

// --- Codex JSON events ------------------------------------------------------------------------------

Dialect codex_dialect() {
  Dialect d;
  d.session_start = [](const std::string& model) {
    return Lines{dump(Json{{"type", "thread.started"}, {"thread_id", "th_fake"}}),
                 dump(Json{{"id", "0"}, {"msg", Json{{"type", "session_configured"}, {"model", model}}}}),
                 dump(Json{{"type", "turn.started"}})};
  };
  d.thinking = [](const std::string& text) {
    return Lines{dump(Json{{"id", "1"}, {"msg", Json{{"type", "agent_reasoning"}, {"text", text}}}})};
  };
  d.tool = [](const std::string& command, const std::string& output) {
    Json started = {
        {"id", "item_1"}, {"type", "command_execution"}, {"command", "bash -lc " + command}, {"status", "in_progress"}};
    Json done = {{"id", "item_1"},
                 {"type", "command_execution"},
                 {"command", "bash -lc " + command},
                 {"aggregated_output", output},
                 {"exit_code", 0},
                 {"status", "completed"}};
    return Lines{dump(Json{{"type", "item.started"}, {"item", started}}),
                 dump(Json{{"type", "item.completed"}, {"item", done}})};
  };
  d.message = [](const std::string& text) {
    return Lines{dump(
        Json{{"type", "item.completed"}, {"item", Json{{"id", "item_2"}, {"type", "agent_message"}, {"text", text}}}})};
  };
  d.finish = [](const Finish& f) {
    Lines lines;
    if (f.success) {
      lines.push_back(dump(Json{{"type", "item.completed"},
                                {"item", Json{{"id", "item_3"}, {"type", "agent_message"}, {"text", f.result}}}}));
    } else {
      lines.push_back(dump(Json{{"type", "error"}, {"message", f.result}}));
    }
    Json usage = {{"input_tokens", f.input_tokens}, {"cached_input_tokens", 0}, {"output_tokens", f.output_tokens}};
    lines.push_back(dump(Json{{"type", "turn.completed"}, {"usage", usage}}));
    return lines;
  };
  return d;
}

// --- Lines on standard error ------------------------------------------------------------------------

// Some agents write part of their trace on standard error. A dialect line that starts with this
// mark goes there (without the mark) instead of standard output.
constexpr std::string_view kStderrMark = "\x1E";

std::string on_stderr(const std::string& line) { return std::string(kStderrMark) + line; }

// --- Kimi stream-json messages ----------------------------------------------------------------------

Json kimi_message(const char* role, Json content) { return Json{{"role", role}, {"content", std::move(content)}}; }

Dialect kimi_dialect(std::string session_id) {
  Dialect d;
  d.session_start = [](const std::string&) { return Lines{}; };
  d.thinking = [](const std::string& text) {
    return Lines{dump(kimi_message("assistant", Json::array({Json{{"type", "think"}, {"think", text}}})))};
  };
  d.tool = [](const std::string& command, const std::string& output) {
    Json call = {{"id", "call_1"},
                 {"type", "function"},
                 {"function", Json{{"name", "Shell"}, {"arguments", dump(Json{{"command", command}})}}}};
    Json assistant = kimi_message("assistant", Json::array());
    assistant["tool_calls"] = Json::array({call});
    Json result = kimi_message("tool", Json::array({Json{{"type", "text"}, {"text", output}}}));
    result["tool_call_id"] = "call_1";
    return Lines{on_stderr("[tool-streaming] Shell"), dump(assistant), dump(result)};
  };
  d.message = [](const std::string& text) {
    return Lines{dump(kimi_message("assistant", Json::array({Json{{"type", "text"}, {"text", text}}})))};
  };
  d.finish = [session_id](const Finish& f) {
    Lines lines;
    if (f.success) lines = {dump(kimi_message("assistant", Json::array({Json{{"type", "text"}, {"text", f.result}}})))};
    lines.push_back(on_stderr("To resume this session: kimi -S " + session_id));
    return lines;
  };
  return d;
}

// --- Hermes terminal text and its session file ------------------------------------------------------

constexpr const char* kHermesSessionId = "20241214_120000_fake";

// Writes ~/.hermes/sessions/session_<id>.json as Hermes keeps it, when HOME is set.
void write_hermes_session(const std::string& command) {
  const char* home = std::getenv("HOME");
  if (!home || !*home) return;
  Json todos = Json::array({Json{{"id", "1"}, {"content", "Inspect the files"}, {"status", "done"}},
                            Json{{"id", "2"}, {"content", "Report back"}, {"status", "in-progress"}}});
  Json messages = Json::array({Json{{"role", "user"}, {"content", "fake prompt"}},
                               Json{{"role", "assistant"}, {"content", "Running " + command}},
                               Json{{"role", "tool"}, {"content", dump(Json{{"todos", todos}})}}});
  std::filesystem::path dir = std::filesystem::path(home) / ".hermes" / "sessions";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  std::ofstream(dir / (std::string("session_") + kHermesSessionId + ".json"))
      << dump(Json{{"session_id", kHermesSessionId}, {"messages", messages}});
}

Dialect hermes_dialect() {
  Dialect d;
  d.session_start = [](const std::string& model) {
    return Lines{"╭─ Hermes Agent ──────────────╮", "│ Model: " + model + " │", "╰─────────────────────────────╯"};
  };
  d.thinking = [](const std::string& text) { return Lines{"┊ 💭 " + text}; };
  d.tool = [](const std::string& command, const std::string& output) {
    write_hermes_session(command);
    return Lines{"┊ 💻 $ " + command, "┊    " + output};
  };
  d.message = [](const std::string& text) { return Lines{text}; };
  d.finish = [](const Finish& f) {
    return Lines{f.result, "", "━━━━━━━━━━━━━━━━━━━━", std::string("Session: ") + kHermesSessionId,
                 "Messages: 6, 1 tool calls"};
  };
  return d;
}

// --- AtomCode: answer on stdout, trace on stderr ----------------------------------------------------

Dialect atomcode_dialect() {
  Dialect d;
  d.session_start = [](const std::string& model) { return Lines{on_stderr("[headless] model=" + model)}; };
  d.thinking = [](const std::string& text) { return Lines{"<think>" + text + "</think>"}; };
  d.tool = [](const std::string& command, const std::string& output) {
    return Lines{on_stderr("[tool→ Bash args=" + dump(Json{{"command", command}})), on_stderr("[tool-streaming] Bash"),
                 on_stderr("[tool← Bash " + output)};
  };
  d.message = [](const std::string& text) { return Lines{text}; };
  d.finish = [](const Finish& f) {
    Lines lines;
    if (f.success) lines.push_back(f.result);
    lines.push_back(on_stderr("[tokens] prompt=" + std::to_string(f.input_tokens) +
                              " completion=" + std::to_string(f.output_tokens)));
    if (f.success) {
      lines.push_back(on_stderr("[done] " + std::to_string(f.duration_ms / 1000) + "." +
                                std::to_string(f.duration_ms % 1000 / 100) +
                                "s turns=2 tool_calls=1 tokens=" + std::to_string(f.input_tokens + f.output_tokens)));
    }
    return lines;
  };
  return d;
}

// --- OpenCode JSON events (also written by JoinAI) --------------------------------------------------

// OpenCode stamps events with epoch milliseconds under "sessionID"; JoinAI names the session
// "session_id" and writes its first stamp as an RFC 3339 text and the later ones in seconds.
Dialect opencode_dialect(std::string session_id, bool joinai) {
  auto seconds = std::make_shared<long long>(1714557600);  // 2024-05-01T10:00:00Z
  auto event = [session_id, joinai, seconds](const char* type, Json part) {
    Json e = {{"type", type}};
    if (!joinai) {
      e["timestamp"] = *seconds * 1000;
      e["sessionID"] = session_id;
    } else if (*seconds == 1714557600) {
      e["timestamp"] = "2024-05-01T18:00:00+08:00";
      e["session_id"] = session_id;
    } else {
      e["timestamp"] = *seconds;
      e["session_id"] = session_id;
    }
    part["session_id"] = session_id;
    e["part"] = std::move(part);
    ++*seconds;
    return dump(e);
  };
  Dialect d;
  d.session_start = [event](const std::string&) { return Lines{event("step_start", Json{{"type", "step-start"}})}; };
  d.thinking = [event](const std::string& text) {
    return Lines{event("reasoning", Json{{"type", "reasoning"}, {"text", text}})};
  };
  d.tool = [event](const std::string& command, const std::string& output) {
    Json state = {{"status", "completed"},
                  {"input", Json{{"command", command}, {"description", "Run " + command}}},
                  {"output", output}};
    return Lines{event("tool_use", Json{{"type", "tool"}, {"tool", "bash"}, {"call_id", "call_1"}, {"state", state}})};
  };
  d.message = [event](const std::string& text) { return Lines{event("text", Json{{"type", "text"}, {"text", text}})}; };
  d.finish = [event](const Finish& f) {
    if (!f.success) return Lines{event("error", Json{{"type", "error"}, {"text", f.result}})};
    Json tokens = {{"total", f.input_tokens + f.output_tokens},
                   {"input", f.input_tokens},
                   {"output", f.output_tokens},
                   {"reasoning", 0},
                   {"cache", Json{{"read", 0}, {"write", 0}}}};
    return Lines{event("text", Json{{"type", "text"}, {"text", f.result}}),
                 event("step_finish", Json{{"type", "step-finish"}, {"tokens", tokens}, {"cost", f.cost_usd}})};
  };
  return d;
}

// --- Program --------------------------------------------------------------------------------------

// The value after `flag` among the arguments.
std::optional<std::string> argument_after(const std::vector<std::string>& args, std::string_view flag) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == flag) return args[i + 1];
  }
  return std::nullopt;
}

std::optional<Dialect> dialect_for(const std::string& format, const std::vector<std::string>& args) {
  if (format == "claude" || format == "codebuddy") {
    auto session = argument_after(args, "--session-id");
    if (!session) session = argument_after(args, "--resume");
    return claude_dialect(session.value_or("fake-session"));
  }
  if (format == "codex") return codex_dialect();
  if (format == "kimi") return kimi_dialect(argument_after(args, "-S").value_or("fake-session"));
  if (format == "hermes") return hermes_dialect();
  if (format == "atomcode") return atomcode_dialect();
  if (format == "opencode" || format == "joinai") {
    return opencode_dialect(argument_after(args, "-s").value_or("ses_fake"), format == "joinai");
  }
  return std::nullopt;
}

using Params = std::map<std::string, std::string>;

void parse_settings(std::string_view text, Params& params) {
  while (!text.empty()) {
    std::size_t end = text.find(';');
    std::string_view item = text.substr(0, end);
    std::size_t eq = item.find('=');
    if (eq != std::string_view::npos) params[std::string(item.substr(0, eq))] = std::string(item.substr(eq + 1));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

Params read_params(const std::vector<std::string>& args) {
  Params params;
  if (const char* env = std::getenv("ZUB_FAKE_SCENARIO")) {
    std::string_view text = env;
    if (text.starts_with("[[fake:") && text.ends_with("]]")) text = text.substr(7, text.size() - 9);
    parse_settings(text, params);
  }
  for (const auto& arg : args) {
    std::size_t start = arg.find("[[fake:");
    if (start == std::string::npos) continue;
    std::size_t end = arg.find("]]", start);
    if (end == std::string::npos) continue;
    parse_settings(std::string_view(arg).substr(start + 7, end - start - 7), params);
    break;
  }
  return params;
}

std::string param(const Params& params, const std::string& key, std::string fallback) {
  auto it = params.find(key);
  return it == params.end() ? fallback : it->second;
}

long long number_param(const Params& params, const std::string& key, long long fallback) {
  auto it = params.find(key);
  if (it == params.end()) return fallback;
  return std::strtoll(it->second.c_str(), nullptr, 10);
}

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Waits until the file exists, looking every 10 ms.
void wait_for_file(const std::string& path) {
  std::error_code ec;
  while (!std::filesystem::exists(path, ec)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

void sleep_ms(long long ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

std::string stdin_state() {
  pollfd p{STDIN_FILENO, POLLIN, 0};
  int r = ::poll(&p, 1, 0);
  if (r < 0 || (p.revents & POLLNVAL)) return "closed";
  if (r == 0) return "open";
  char c;
  ssize_t n = ::read(STDIN_FILENO, &c, 1);
  return n == 0 ? "eof" : "open";
}

pid_t spawn_child(const Params& params) {
  long long ms = number_param(params, "child_ms", 300000);
  bool detach = param(params, "child_stdio", "keep") == "null";
  pid_t pid = ::fork();
  if (pid == 0) {
    if (detach) {
      int null_fd = ::open("/dev/null", O_RDWR);
      for (int fd = 0; fd <= 2; ++fd) ::dup2(null_fd, fd);
    }
    sleep_ms(ms);
    ::_exit(0);
  }
  return pid;
}

std::string hex_to_bytes(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::strtol(std::string(hex.substr(i, 2)).c_str(), nullptr, 16));
  }
  return out;
}

// Output with the configured pause after every stdout line.
struct Output {
  long long pause_ms = 0;
  void out(const std::string& line) const {
    if (line.starts_with(kStderrMark)) {
      err(line.substr(kStderrMark.size()));
      return;
    }
    write_all(STDOUT_FILENO, line + "\n");
    sleep_ms(pause_ms);
  }
  void out(const Lines& lines) const {
    for (const auto& line : lines) out(line);
  }
  static void err(const std::string& line) { write_all(STDERR_FILENO, line + "\n"); }
};

[[noreturn]] void finish_process(int exit_code, int signal_number) {
  if (signal_number > 0) {
    ::signal(signal_number, SIG_DFL);
    ::raise(signal_number);
  }
  ::_exit(exit_code);
}

[[noreturn]] void run_script(const Params& params, const Output& output) {
  std::string path = param(params, "file", std::getenv("ZUB_FAKE_SCRIPT") ? std::getenv("ZUB_FAKE_SCRIPT") : "");
  std::ifstream in(path);
  if (!in) {
    Output::err("fake_agent: cannot read script '" + path + "'");
    ::_exit(98);
  }
  std::string line;
  while (std::getline(in, line)) {
    std::size_t space = line.find(' ');
    std::string op = line.substr(0, space);
    std::string arg = space == std::string::npos ? "" : line.substr(space + 1);
    if (op == "1")
      output.out(arg);
    else if (op == "2")
      Output::err(arg);
    else if (op == "raw1")
      write_all(STDOUT_FILENO, hex_to_bytes(arg));
    else if (op == "raw2")
      write_all(STDERR_FILENO, hex_to_bytes(arg));
    else if (op == "sleep")
      sleep_ms(std::strtoll(arg.c_str(), nullptr, 10));
    else if (op == "wait")
      wait_for_file(arg);
    else if (op == "spawn-child")
      spawn_child(params);
    else if (op == "exit")
      finish_process(std::atoi(arg.c_str()), 0);
    else if (op == "signal")
      finish_process(0, std::atoi(arg.c_str()));
  }
  finish_process(static_cast<int>(number_param(params, "exit", 0)), 0);
}

void write_record(const std::string& format, const char* argv0, const std::vector<std::string>& args,
                  const Params& params, std::optional<pid_t> child) {
  const char* path = std::getenv("ZUB_FAKE_RECORD");
  if (!path || !*path) return;
  std::error_code ec;
  Json record = {{"format", format},   {"argv0", argv0},
                 {"argv", args},       {"cwd", std::filesystem::current_path(ec).string()},
                 {"pid", ::getpid()},  {"pgid", ::getpgrp()},
                 {"sid", ::getsid(0)}, {"stdin", stdin_state()},
                 {"params", params}};
  if (child) record["child_pid"] = *child;
  int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  write_all(fd, dump(record) + "\n");
  ::close(fd);
}

int run(int argc, char** argv) {
  const auto started = std::chrono::steady_clock::now();
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string format;
  if (!args.empty() && args[0].starts_with("--fake-format=")) {
    format = args[0].substr(std::strlen("--fake-format="));
  } else if (const char* env = std::getenv("ZUB_FAKE_FORMAT"); env && *env) {
    format = env;
  } else {
    format = std::filesystem::path(argv[0]).filename().string();
  }

  Params params = read_params(args);
  std::optional<pid_t> child;
  if (param(params, "child", "0") == "1") child = spawn_child(params);
  write_record(format, argv[0], args, params, child);

  Output output{number_param(params, "pause", 0)};
  std::string scenario = param(params, "scenario", "ok");
  if (scenario == "script") run_script(params, output);

  auto dialect = dialect_for(format, args);
  if (!dialect) {
    Output::err("fake_agent: no output format for '" + format + "'");
    return 97;
  }
  const std::string model = param(params, "model", "fake-model");
  int exit_code = static_cast<int>(number_param(params, "exit", scenario == "fail" ? 1 : 0));
  int signal_number = static_cast<int>(number_param(params, "signal", 0));
  Finish finish;
  finish.result = param(params, "result", "done");

  if (scenario == "silent") finish_process(exit_code, signal_number);
  output.out(dialect->session_start(model));
  if (scenario == "ok") {
    output.out(dialect->thinking("Planning the change"));
    output.out(dialect->tool("ls", "a.txt"));
    output.out(dialect->message("Working on it"));
  } else if (scenario == "fail") {
    Output::err("Error: fake failure");
    finish.success = false;
    finish.result = param(params, "result", "fake failure");
  } else if (scenario == "long") {
    long long lines = number_param(params, "lines", 1000);
    long long rate = number_param(params, "rate", 0);
    const auto start = std::chrono::steady_clock::now();
    const std::string progress_path = param(params, "progress_file", "");
    const std::string text = param(params, "text", "");
    const int progress = progress_path.empty() ? -1 : ::open(progress_path.c_str(), O_WRONLY | O_CREAT, 0644);
    for (long long i = 1; i <= lines; ++i) {
      if (rate > 0) {  // line i is due i/rate seconds after the start; a late line goes at once
        std::this_thread::sleep_until(start + std::chrono::microseconds((i - 1) * 1000000 / rate));
      }
      output.out(dialect->message(text.empty() ? "line " + std::to_string(i) : text));
      if (progress >= 0) {
        char count[24];
        const int n = std::snprintf(count, sizeof count, "%020lld", i);
        (void)!::pwrite(progress, count, static_cast<std::size_t>(n), 0);
      }
    }
  } else if (scenario == "sleep") {
    output.out(dialect->message("sleeping"));
    sleep_ms(number_param(params, "ms", 60000));
  } else if (scenario == "badutf8") {
    // A message whose text carries bytes that are not UTF-8, written as they are.
    for (std::string line : dialect->message("bad @@ bytes")) {
      line.replace(line.find("@@"), 2, "\xFF\xFE");
      output.out(line);
    }
  } else {
    Output::err("fake_agent: unknown scenario '" + scenario + "'");
    return 98;
  }
  if (const std::string until = param(params, "until", ""); !until.empty()) wait_for_file(until);
  output.out(dialect->finish(finish));
  if (const std::string path = param(params, "elapsed_file", ""); !path.empty()) {
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::ofstream(path) << seconds << "\n";
  }
  finish_process(exit_code, signal_number);
}

}  // namespace zub::fake_agent

int main(int argc, char** argv) { return zub::fake_agent::run(argc, argv); }
