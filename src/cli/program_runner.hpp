// Runs an external program from an argument vector (never through a shell), looked up on the
// PATH of the given environment, with standard input from /dev/null, and waits for it.
// Blocking; safe to call from one thread at a time per child. Results own their texts.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/expected.hpp"

namespace zub::cli {

using Environment = std::map<std::string, std::string>;

struct ProgramStatus {
  bool exited = false;  // false: ended by a signal
  int code = 0;         // exit status when exited
  int signal = 0;       // signal number otherwise
  bool success() const { return exited && code == 0; }
};

struct CapturedRun {
  ProgramStatus status;
  std::string out;
  std::string err;
};

// The environment of this process.
Environment current_environment();

// The executable file that `name` names: itself when it holds a "/", else the first match in
// the ":"-separated `path` (empty entries are skipped).
std::optional<std::string> find_program(const std::string& name, const std::string& path);

// The error is the system's text, e.g. "No such file or directory (os error 2)".
// Standard output and standard error are those of this process.
Expected<ProgramStatus, std::string> run_program(const std::vector<std::string>& argv, const Environment& env);
// Standard output and standard error are captured.
Expected<CapturedRun, std::string> run_program_captured(const std::vector<std::string>& argv, const Environment& env);

}  // namespace zub::cli
