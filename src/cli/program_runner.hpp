// The service control's view of a program run: an argument vector (never a shell) looked up on
// the PATH of the given environment, standard input from /dev/null, waited for to its end.
// Blocking; each call is independent. Results own their texts. A thin layer over the
// synchronous runs of common/process.hpp, in the shapes the service control reports.
#pragma once

#include <string>
#include <vector>

#include "common/expected.hpp"
#include "common/process.hpp"

namespace zub::cli {

using Environment = zub::Environment;
using zub::current_environment;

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

// The error is the system's text, e.g. "No such file or directory (os error 2)".
// Standard output and standard error are those of this process.
Expected<ProgramStatus, std::string> run_program(const std::vector<std::string>& argv, const Environment& env);
// Standard output and standard error are captured.
Expected<CapturedRun, std::string> run_program_captured(const std::vector<std::string>& argv, const Environment& env);

}  // namespace zub::cli
