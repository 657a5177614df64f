// Service control: installs, removes, starts, stops and reports a systemd unit that runs
// `zub server start`, as a user service or (with --system) a system service.
// Blocking and single-threaded; everything it reads and prints goes through a Context.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "cli/command_line.hpp"
#include "cli/program_runner.hpp"
#include "common/expected.hpp"

namespace zub::daemon {

inline constexpr std::string_view kServiceName = "zub";
inline constexpr std::string_view kUnitFileName = "zub.service";
inline constexpr std::string_view kDescription = "Zubora (zub) - AI Todo Service";

// What the service control knows of the process and the machine. `from_process` describes the
// real ones; tests point the folders, the account file and the streams elsewhere.
struct Context {
  cli::Environment env;  // the process's environment: PATH, HOME, USER, LOGNAME, SUDO_USER
  unsigned euid = 0;
  std::string argv0;                       // the process's first argument
  std::optional<std::string> current_exe;  // the running executable; read from /proc when absent
  std::filesystem::path system_unit_dir = "/etc/systemd/system";
  std::filesystem::path passwd_file = "/etc/passwd";
  std::filesystem::path linger_dir = "/var/lib/systemd/linger";
  bool use_account_database = true;  // also ask the system's account database (getpwuid/getpwnam)
  std::ostream* out = nullptr;
  std::ostream* err = nullptr;

  static Context from_process(const char* argv0);
};

// Carries out one action; returns the exit status (0, or 1 after a reported failure).
int handle_daemon_command(const cli::DaemonAction& action, Context& ctx);

// `systemctl` with the arguments, preceded by --user in the user scope.
std::vector<std::string> systemctl_args(bool system, const std::vector<std::string>& args);
Expected<cli::ProgramStatus, std::string> run_systemctl(bool system, const std::vector<std::string>& args,
                                                        Context& ctx);
Expected<cli::CapturedRun, std::string> run_systemctl_output(bool system, const std::vector<std::string>& args,
                                                             Context& ctx);

// The unit file of the scope; the error names a missing home folder in the user scope.
Expected<std::filesystem::path, std::string> get_systemd_unit_path(bool system, const Context& ctx);
// argv[0] when absolute (unchanged), else the running executable.
Expected<std::string, std::string> get_zub_binary_path(const Context& ctx);
// The executable's folder; "/usr/local/bin" when the path has none.
std::string get_zub_bin_dir(const std::string& binary_path);
// The sixth field of the first account line named `name` in the account file.
std::optional<std::string> get_user_home_dir(const std::string& name, const Context& ctx);
// Whether the account has user id 0 (in the account file, or in the system's database).
bool is_superuser_account(const std::string& name, const Context& ctx);
// The invoking account's home folder: HOME, else the account database.
std::optional<std::string> invoking_home_dir(const Context& ctx);

// The PATH line written into a unit.
std::string build_path_line(const std::string& bin_dir, const std::string& home, const cli::Environment& env);

// Unit texts. Values with control characters are refused; "%" is written "%%", and the
// ExecStart program and the Environment values are quoted the systemd way.
Expected<std::string, std::string> render_user_unit(const std::string& executable, const std::string& path_line);
Expected<std::string, std::string> render_system_unit(const std::string& user, const std::string& executable,
                                                      const std::string& home, const std::string& path_line);

// Prints whether systemd keeps the invoking account's services after logout.
void check_linger(Context& ctx);

}  // namespace zub::daemon
