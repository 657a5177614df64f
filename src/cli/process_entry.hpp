// The commands the process entry handles itself: `version` (the build identity) and `upgrade`
// (reinstalling through npm). Call from the main thread; they use the standard streams.
#pragma once

#include <ostream>
#include <string_view>

namespace zub::cli {

// The build identity printed by `version` (the HTTP version route has its own texts).
inline constexpr std::string_view kProgramVersion = "0.1.0";
inline constexpr std::string_view kGitCommit = "5b31bcf";
inline constexpr std::string_view kGitDescribe = "v0.0.28-dirty";

// "zub 0.1.0", "git: 5b31bcf", "tag: v0.0.28-dirty", one per line.
void print_version(std::ostream& out);

// Runs "npm install -g @corvane/zubora@latest" with this process's environment, standard
// output and standard error (standard input /dev/null), and gives the exit status: 0 when npm
// succeeded, 1 when it failed ("Upgrade failed." on standard error), 101 when npm could not be
// started ("Failed to run npm. Is npm installed?: {reason}" on standard error).
int run_upgrade();

}  // namespace zub::cli
