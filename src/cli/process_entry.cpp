/*
 * Prints the build identity and runs the upgrade, turning npm's outcome into an exit status.
 */
#include "cli/process_entry.hpp"

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "cli/program_runner.hpp"

namespace zub::cli {

void print_version(std::ostream& out) {
  out << "zub " << kProgramVersion << "\n"
      << "git: " << kGitCommit << "\n"
      << "tag: " << kGitDescribe << "\n"
      << std::flush;
}

int run_upgrade() {
  // Flushed first because npm writes to the same standard output, and its lines could otherwise
  // appear before this one.
  std::cout << "Upgrading zub...\n" << std::flush;
  const std::vector<std::string> argv = {"npm", "install", "-g", "@corvane/zubora@latest"};
  auto status = run_program(argv, current_environment());
  if (!status) {
    std::cerr << "Failed to run npm. Is npm installed?: " << status.error() << "\n" << std::flush;
    return 101;
  }
  if (status->success()) {
    std::cout << "Upgrade completed successfully!\n" << std::flush;
    return 0;
  }
  std::cerr << "Upgrade failed.\n" << std::flush;
  return 1;
}

}  // namespace zub::cli
