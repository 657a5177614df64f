/*
 * Carries out one parsed service action by writing or removing a unit file and running systemctl,
 * and reduces the outcome to an exit status. handle_daemon_command picks the function for the
 * action; a failing step comes back as a Result whose text passes up through ZUB_ASSIGN_OR_RETURN
 * or ZUB_TRY and is printed in that one place. Installing finds the unit path and executable,
 * probes systemd, renders the unit, writes it, and only then reloads and enables. The same Context
 * runs through all of it, and its out and err must point to streams before the first call.
 */
#include "cli/daemon.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <fstream>
#include <iostream>
#include <sstream>

#include "cli/output.hpp"
#include "common/os_error.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "models/requests.hpp"

namespace zub::daemon {
namespace daemon_impl {

namespace fs = std::filesystem;

// A failure that ends the command: its message (with line feed) goes to standard error.
struct Failure {
  std::string message;
};

// T defaults to void so that a step with nothing to hand back is written Result<>. The public
// functions carry a plain string as error, so their errors pass through fail() to become a
// Failure.
template <class T = void>
using Result = Expected<T, Failure>;

// The caller supplies the closing line feed, because handle_daemon_command prints the message
// exactly as it stands.
Unexpected<Failure> fail(std::string message) { return unexpected(Failure{std::move(message)}); }

// The hint pieces go around a command, so advice can be pasted as printed: "sudo zub daemon start
// --system" in the system scope, "zub daemon start" in the user scope.
struct Scope {
  bool system;
  std::string_view word() const { return system ? "system" : "user"; }
  std::string_view hint_prefix() const { return system ? "sudo " : ""; }
  std::string_view hint_suffix() const { return system ? " --system" : ""; }
  std::string_view log_command() const { return system ? "journalctl" : "journalctl --user"; }
};

// A variable set to empty text comes back as an empty string, not as nullopt, so a caller that
// needs a real value has to test for both.
std::optional<std::string> env_var(const Context& ctx, const std::string& name) {
  auto it = ctx.env.find(name);
  if (it == ctx.env.end()) return std::nullopt;
  return it->second;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::string describe(const cli::ProgramStatus& s) {
  return s.exited ? "exit status " + std::to_string(s.code) : "ended by signal " + std::to_string(s.signal);
}

// Text still buffered here would otherwise show up after the output of a child process that writes
// to the same terminal.
void flush(Context& ctx) {
  ctx.out->flush();
  ctx.err->flush();
}

// The fields of every line of the account file, carriage returns dropped.
std::vector<std::vector<std::string>> account_lines(const Context& ctx) {
  std::vector<std::vector<std::string>> lines;
  std::ifstream in(ctx.passwd_file, std::ios::binary);
  // An account file that cannot be opened counts as one without accounts, so lookups simply find
  // nothing.
  if (!in) return lines;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::vector<std::string> fields;
    std::size_t start = 0;
    // Empty fields are kept so that positions stay fixed: "bob:x:1000:1000::/home/bob:/bin/sh"
    // gives seven fields, with the user id at index 2 and the home folder at index 5. A line
    // without a colon gives a single field.
    while (true) {
      std::size_t colon = line.find(':', start);
      fields.push_back(line.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
    lines.push_back(std::move(fields));
  }
  return lines;
}

// A line feed inside a value would end its line in the unit file and turn the rest into a separate
// setting. The bytes are read as unsigned char because the bytes of non-ASCII UTF-8 text could
// otherwise be negative, fall below 0x20 and be refused.
bool has_control_character(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

// systemd expands sequences such as %h in unit values, so a literal percent sign has to be
// doubled: "50%" becomes "50%%". This form is for values written without quotes.
std::string escape_specifiers(std::string_view s) {
  std::string out;
  for (char c : s) {
    out += c;
    if (c == '%') out += '%';
  }
  return out;
}

// Text inside double quotes of a unit line: backslash and quote escaped, specifiers doubled.
std::string quoted_content(std::string_view s) {
  std::string out;
  for (char c : s) {
    // The backslash goes in front of the character while the second percent sign follows it, so
    // a"b% becomes a\"b%%.
    if (c == '\\' || c == '"') out += '\\';
    out += c;
    if (c == '%') out += '%';
  }
  return out;
}

// The program of an ExecStart line: "%" and "$" doubled, quoted when it holds white space,
// quotes or backslashes.
std::string exec_program(std::string_view s) {
  // A single quote forces the double quotes but needs no backslash inside them. "/opt/my app/zub"
  // gets surrounding quotes, while "/usr/bin/zub" is written as it is.
  bool needs_quotes = s.find_first_of(" \t\"'\\") != std::string_view::npos;
  std::string out;
  for (char c : s) {
    if (needs_quotes && (c == '\\' || c == '"')) out += '\\';
    out += c;
    if (c == '%' || c == '$') out += c;
  }
  return needs_quotes ? "\"" + out + "\"" : out;
}

// The refusal of a unit value that holds a control character.
std::optional<std::string> control_character_error(std::string_view what, std::string_view value) {
  if (!has_control_character(value)) return std::nullopt;
  return "Refusing to write unit file: " + std::string(what) + " contains a control character";
}

Result<std::string> binary_path(const Context& ctx) {
  auto p = get_zub_binary_path(ctx);
  if (!p) return fail(p.error() + "\n");
  return *p;
}

Result<fs::path> unit_path(bool system, const Context& ctx) {
  auto p = get_systemd_unit_path(system, ctx);
  if (!p) return fail(p.error() + "\n");
  return *p;
}

// O_TRUNC empties an existing unit as soon as it is opened, so the content must be complete before
// this is called. The mode 0644 applies only when the file is created, and is narrowed by the
// umask.
Result<> write_file(const fs::path& path, const std::string& content) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail("Failed to write unit file: " + os_error_text(errno) + "\n");
  std::string_view rest = content;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      // A signal arrived before anything was written, so the same bytes are tried again.
      if (errno == EINTR) continue;
      // Saved first because close() may overwrite errno.
      int e = errno;
      ::close(fd);
      return fail("Failed to write unit file: " + os_error_text(e) + "\n");
    }
    // write() may accept fewer bytes than offered: if 600 of 1000 are taken, the next pass offers
    // the remaining 400.
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // Some file systems report a failed write only on close, so success is not claimed before this
  // check.
  if (::close(fd) != 0) return fail("Failed to write unit file: " + os_error_text(errno) + "\n");
  return {};
}

// systemctl with the terminal's streams; the process cannot go on when it cannot be started.
Result<cli::ProgramStatus> systemctl(bool system, const std::vector<std::string>& args, Context& ctx) {
  // Only a failure to start is an error here; a run that ends with a non-zero status is returned
  // as a value for the caller to judge.
  auto s = run_systemctl(system, args, ctx);
  if (!s) return fail("Failed to run systemctl. Is systemd installed?: " + s.error() + "\n");
  return *s;
}

Result<cli::CapturedRun> systemctl_captured(bool system, const std::vector<std::string>& args, Context& ctx) {
  auto s = run_systemctl_output(system, args, ctx);
  if (!s) return fail("Failed to run systemctl: " + s.error() + "\n");
  return std::move(*s);
}

// systemctl whose failure is reported; true when it succeeded.
Result<bool> checked_systemctl(bool system, const std::vector<std::string>& args, Context& ctx) {
  // An unstartable systemctl leaves through the error, while a run that fails gives false, so the
  // caller can add its own closing message.
  ZUB_ASSIGN_OR_RETURN(auto s, systemctl(system, args, ctx));
  if (s.success()) return true;
  *ctx.err << "Command `" << join(systemctl_args(system, args), " ") << "` failed (" << describe(s) << ")\n";
  return false;
}

// The first line of a program's error output that is not blank.
std::string first_line(std::string_view text) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string line(text::trim(text.substr(0, end)));
    if (!line.empty()) return line;
    // The last piece has no line feed. Without this exit, npos + 1 would wrap to 0, nothing would
    // be removed and the loop would never end.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return {};
}

// Whether systemctl can talk to the service manager of the scope (no systemd as the init
// system, or no user manager for this login, fails here). Asked before anything is written or
// started, so that a machine without systemd gets one line naming the cause and nothing is left
// half done. `start_failure` begins the message when systemctl itself cannot be started.
Result<> require_systemd(bool system, std::string_view start_failure, Context& ctx) {
  // Reading a property of the manager changes nothing but needs an answer from it, so the exit
  // status shows whether it can be reached. The output is captured, so a successful probe prints
  // nothing.
  auto probe = run_systemctl_output(system, {"show", "--property=Version"}, ctx);
  if (!probe) return fail(std::string(start_failure) + ": " + probe.error() + "\n");
  if (probe->status.success()) return {};
  std::string cause = first_line(probe->err);
  // With no usable error text the exit status or signal stands in, so the message still names a
  // cause.
  if (cause.empty()) cause = describe(probe->status);
  return fail("Cannot reach systemd through `" + join(systemctl_args(system, {}), " ") + "`: " + cause + "\n");
}

// The advice after "Service is not installed": install it where systemd answers, else run the
// server in a terminal (an install would only fail).
void not_installed_advice(const Scope& scope, Context& ctx) {
  // The probe's failure becomes part of the advice instead of being returned, so asking for the
  // status of a service that is not installed still ends with exit status 0.
  if (auto reachable = require_systemd(scope.system, "Failed to run systemctl", ctx); !reachable) {
    *ctx.out << "  " << reachable.error().message
             << "  Without systemd, run the server in a terminal instead: zub server start\n";
    return;
  }
  *ctx.out << "  Run: " << scope.hint_prefix() << "zub daemon install" << scope.hint_suffix() << "\n";
}

// The checks for root, an existing unit, the executable and a reachable systemd come before any
// folder is created, and the check of the service account comes before the unit file is written.
// Keep new refusals ahead of write_file, since nothing here undoes a written unit.
Result<> install(const cli::DaemonAction::Install& a, Context& ctx) {
  const Scope scope{a.system};
  if (a.system && ctx.euid != 0) return fail("System service install requires root. Re-run with sudo.\n");
  ZUB_ASSIGN_OR_RETURN(auto unit, unit_path(a.system, ctx));
  std::error_code ec;
  // An existing unit without --force counts as success: nothing is changed and systemd is not even
  // asked. With --force the file is overwritten further down.
  if (fs::exists(unit, ec) && !a.force) {
    *ctx.out << "Service already installed at: " << unit.string() << "\nUse --force to reinstall\n";
    return {};
  }
  ZUB_ASSIGN_OR_RETURN(auto exe, binary_path(ctx));
  if (!fs::exists(exe, ec)) return fail("zub binary not found at " + exe + ". Run `make install` first.\n");
  ZUB_TRY(require_systemd(a.system, "Failed to run systemctl. Is systemd installed?", ctx));
  fs::create_directories(unit.parent_path(), ec);  // a failure shows when the file is written
  *ctx.out << "Installing " << scope.word() << " systemd service to: " << unit.string() << "\n";

  const std::string bin_dir = get_zub_bin_dir(exe);
  Expected<std::string, std::string> content;
  if (!a.system) {
    auto home = invoking_home_dir(ctx);
    // unit_path has already failed in this scope if there is no home folder, so the empty fallback
    // is not expected to be used.
    content = render_user_unit(exe, build_path_line(bin_dir, home.value_or(""), ctx.env));
  } else {
    // An explicit --run-as-user wins. SUDO_USER comes before USER because under sudo USER usually
    // names root, while SUDO_USER names the account that called sudo.
    std::string account = a.run_as_user               ? *a.run_as_user
                          : env_var(ctx, "SUDO_USER") ? *env_var(ctx, "SUDO_USER")
                          : env_var(ctx, "USER")      ? *env_var(ctx, "USER")
                                                      : std::string("nobody");
    // Comparing the name catches root even when no account data can be read; the lookup catches
    // other names that share user id 0.
    if (account == "root" || is_superuser_account(account, ctx)) {
      return fail("Refusing to install system service as root. Use --run-as-user to specify a user.\n");
    }
    // An account missing from the account file gets the customary folder, so "bob" gives
    // "/home/bob".
    std::string home = get_user_home_dir(account, ctx).value_or("/home/" + account);
    content = render_system_unit(account, exe, home, build_path_line(bin_dir, home, ctx.env));
  }
  if (!content) return fail(content.error() + "\n");
  ZUB_TRY(write_file(unit, *content));

  // The reload comes first so that systemd knows the new text before the service is enabled.
  // Enabling only arranges later starts and does not start the service now, which is why the next
  // steps begin with "zub daemon start". A failure stops the loop and leaves the written unit in
  // place.
  for (const auto& args : {std::vector<std::string>{"daemon-reload"}, std::vector<std::string>{"enable", "zub"}}) {
    ZUB_ASSIGN_OR_RETURN(auto ok, checked_systemctl(a.system, args, ctx));
    if (!ok) return fail("Failed to enable service\n");
  }

  *ctx.out << "\n"
           << scope.word() << " service installed and enabled!\n\nNext steps:\n"
           << "  " << scope.hint_prefix() << "zub daemon start" << scope.hint_suffix() << "\n"
           << "  " << scope.hint_prefix() << "zub daemon status" << scope.hint_suffix() << "\n"
           << "  " << scope.log_command() << " -u zub -f  # View logs\n";
  // A user's service manager normally ends with the last login session, so lingering matters only
  // in the user scope.
  if (!a.system) check_linger(ctx);
  return {};
}

Result<> uninstall(bool system, Context& ctx) {
  if (system && ctx.euid != 0) return fail("System service uninstall requires root. Re-run with sudo.\n");
  ZUB_ASSIGN_OR_RETURN(auto unit, unit_path(system, ctx));
  ZUB_TRY(require_systemd(system, "Failed to run systemctl. Is systemd installed?", ctx));
  std::error_code ec;
  // Read before anything is changed, because it decides whether a failing stop or disable counts
  // as a failure.
  const bool existed = fs::exists(unit, ec);
  bool failed = false;
  // Both run while the unit file is still there. A failing run is noted in `failed` instead of
  // returned, so the file is still removed and systemd reloaded before the command ends with
  // status 1. Only a systemctl that cannot be started ends the loop early.
  for (const auto& verb : {"stop", "disable"}) {
    ZUB_ASSIGN_OR_RETURN(const auto s, systemctl(system, {verb, "zub"}, ctx));
    // Without a unit file systemd does not know the service, and these calls fail harmlessly.
    if (existed && !s.success()) {
      *ctx.err << "Command `" << join(systemctl_args(system, {verb, "zub"}), " ") << "` failed (" << describe(s)
               << ")\n";
      failed = true;
    }
  }
  if (existed) {
    if (fs::remove(unit, ec) && !ec) {
      *ctx.out << "Removed " << unit.string() << "\n";
    } else {
      *ctx.err << "Failed to remove " << unit.string() << ": " << ec.message() << "\n";
      failed = true;
    }
  }
  // Run after the removal so that systemd drops the unit it had loaded.
  ZUB_ASSIGN_OR_RETURN(auto reloaded, checked_systemctl(system, {"daemon-reload"}, ctx));
  if (failed || !reloaded) return fail("Failed to uninstall service\n");
  *ctx.out << "Service uninstalled\n";
  return {};
}

// `verb` is both the systemctl command and part of the messages, and `done` is its past form:
// "restart" and "restarted" give "Failed to restart service" or "Service restarted".
Result<> control(bool system, std::string_view verb, std::string_view done, Context& ctx) {
  if (system && ctx.euid != 0) {
    return fail("System service " + std::string(verb) + " requires root. Re-run with sudo.\n");
  }
  ZUB_TRY(require_systemd(system, "Failed to run systemctl. Is systemd installed?", ctx));
  ZUB_ASSIGN_OR_RETURN(const auto s, systemctl(system, {std::string(verb), "zub"}, ctx));
  if (!s.success()) return fail("Failed to " + std::string(verb) + " service\n");
  *ctx.out << "Service " << done << "\n";
  return {};
}

// Program output ends in a line feed, so "active\n" has to be cut to "active" before it can be
// compared.
std::string trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// A service that is missing or stopped is an answer, not a failure, and gives exit status 0. An
// error arises only when the unit path is unknown, systemd cannot be reached or systemctl cannot
// be started.
Result<> status(const cli::DaemonAction::Status& a, Context& ctx) {
  const Scope scope{a.system};
  ZUB_ASSIGN_OR_RETURN(auto unit, unit_path(a.system, ctx));
  std::error_code ec;
  if (!fs::exists(unit, ec)) {
    *ctx.out << "Service is not installed\n";
    not_installed_advice(scope, ctx);
    return {};
  }
  ZUB_TRY(require_systemd(a.system, "Failed to run systemctl", ctx));
  // The exit status of this run is deliberately not looked at, because systemctl status ends
  // non-zero for a stopped service too.
  ZUB_ASSIGN_OR_RETURN(auto shown, systemctl_captured(a.system, {"status", "zub", "--no-pager"}, ctx));
  *ctx.out << shown.out;
  // Flushed before the error text is written so that the two keep their order on a shared
  // terminal.
  ctx.out->flush();
  *ctx.err << shown.err;
  ctx.err->flush();

  ZUB_ASSIGN_OR_RETURN(auto active, systemctl_captured(a.system, {"is-active", "zub"}, ctx));
  // The whole word must match, since "inactive" also contains "active". States such as
  // "activating" and "failed" are reported as stopped.
  if (trim(active.out) == "active") {
    *ctx.out << "\nService is running\n";
  } else {
    *ctx.out << "\nService is stopped\n"
             << "  Run: " << scope.hint_prefix() << "zub daemon start" << scope.hint_suffix() << "\n";
  }
  if (a.verbose) {
    *ctx.out << "\n";
    std::vector<std::string> args = {"journalctl"};
    if (!a.system) args.push_back("--user");
    // Asks for the last 20 journal lines of the unit; --no-pager keeps journalctl from opening a
    // pager.
    for (const char* s : {"-u", "zub", "-n", "20", "--no-pager"}) args.emplace_back(s);
    flush(ctx);
    // The logs are an extra: when journalctl cannot be started the section is left out and the
    // command still succeeds.
    if (auto logs = cli::run_program_captured(args, ctx.env)) *ctx.out << "Recent logs:\n" << logs->out;
  }
  if (!a.system) check_linger(ctx);
  return {};
}

}  // namespace daemon_impl

Context Context::from_process(const char* argv0) {
  Context ctx;
  ctx.env = cli::current_environment();
  ctx.euid = ::geteuid();
  // Building a std::string from a null pointer is undefined, so a missing first argument becomes
  // empty text, which get_zub_binary_path treats as not absolute.
  ctx.argv0 = argv0 ? argv0 : "";
  ctx.out = &std::cout;
  ctx.err = &std::cerr;
  return ctx;
}

// Each branch returns the same Result<>, as std::visit requires. The last branch takes whatever
// the others do not name, which is meant to be the status action, so a new kind of action needs
// its own branch before it.
int handle_daemon_command(const cli::DaemonAction& action, Context& ctx) {
  using A = cli::DaemonAction;
  daemon_impl::Result<> r = std::visit(
      [&](const auto& a) -> daemon_impl::Result<> {
        using C = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<C, A::Install>)
          return daemon_impl::install(a, ctx);
        else if constexpr (std::is_same_v<C, A::Uninstall>)
          return daemon_impl::uninstall(a.system, ctx);
        else if constexpr (std::is_same_v<C, A::Start>)
          return daemon_impl::control(a.system, "start", "started", ctx);
        else if constexpr (std::is_same_v<C, A::Stop>)
          return daemon_impl::control(a.system, "stop", "stopped", ctx);
        else if constexpr (std::is_same_v<C, A::Restart>)
          return daemon_impl::control(a.system, "restart", "restarted", ctx);
        else
          return daemon_impl::status(a, ctx);
      },
      action.action);
  // Standard output is finished before any error text is printed. Its own failure is reported only
  // when the action succeeded; otherwise the action's message takes precedence. Either one gives
  // exit status 1.
  auto written = commands::finish_output(*ctx.out);
  if (!r) {
    *ctx.err << r.error().message;
    ctx.err->flush();
    return 1;
  }
  if (!written) {
    *ctx.err << written.error() << "\n";
    ctx.err->flush();
    return 1;
  }
  return 0;
}

// Also used to name the command in messages, so what is printed matches what was run: false with
// {"stop", "zub"} gives "systemctl --user stop zub".
std::vector<std::string> systemctl_args(bool system, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"systemctl"};
  if (!system) argv.push_back("--user");
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

Expected<cli::ProgramStatus, std::string> run_systemctl(bool system, const std::vector<std::string>& args,
                                                        Context& ctx) {
  // The child writes straight to the process's streams. The context's streams may be different
  // objects from std::cout and std::cerr, so both pairs are flushed to keep earlier text ahead of
  // the child's.
  daemon_impl::flush(ctx);
  std::cout.flush();
  std::cerr.flush();
  return cli::run_program(systemctl_args(system, args), ctx.env);
}

Expected<cli::CapturedRun, std::string> run_systemctl_output(bool system, const std::vector<std::string>& args,
                                                             Context& ctx) {
  // The child's output returns in the result instead of going to the terminal, so nothing has to
  // be flushed first.
  return cli::run_program_captured(systemctl_args(system, args), ctx.env);
}

Expected<std::filesystem::path, std::string> get_systemd_unit_path(bool system, const Context& ctx) {
  if (system) return ctx.system_unit_dir / kUnitFileName;
  auto home = invoking_home_dir(ctx);
  if (!home) return unexpected(std::string("Could not determine the home folder of the current account (set HOME)"));
  // With HOME=/home/bob this is /home/bob/.config/systemd/user/zub.service, a folder that
  // systemd's user manager searches.
  return std::filesystem::path(*home) / ".config/systemd/user" / kUnitFileName;
}

Expected<std::string, std::string> get_zub_binary_path(const Context& ctx) {
  // An absolute path is kept without following links, so a unit can name a stable link instead of
  // its present target. A relative one such as "./zub" depends on the current folder and is of no
  // use in a unit, so the running executable is used instead.
  if (!ctx.argv0.empty() && ctx.argv0.front() == '/') return ctx.argv0;
  if (ctx.current_exe) return *ctx.current_exe;
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return unexpected("Failed to get current executable path: " + ec.message());
  return exe.string();
}

std::string get_zub_bin_dir(const std::string& binary_path) {
  std::filesystem::path parent = std::filesystem::path(binary_path).parent_path();
  return parent.empty() ? std::string("/usr/local/bin") : parent.string();
}

std::optional<std::string> get_user_home_dir(const std::string& name, const Context& ctx) {
  for (const auto& fields : daemon_impl::account_lines(ctx)) {
    // The home folder is the sixth field, so shorter lines are passed over before index 5 is read.
    if (fields.size() >= 6 && fields[0] == name) return fields[5];
  }
  return std::nullopt;
}

bool is_superuser_account(const std::string& name, const Context& ctx) {
  // The search goes on past a matching line whose user id is not 0, so one line with id 0 is
  // enough even when the name occurs twice. An id that does not parse is not taken as 0.
  for (const auto& fields : daemon_impl::account_lines(ctx)) {
    if (fields.size() >= 3 && fields[0] == name) {
      auto uid = parse_decimal_i64(fields[2]);
      if (uid && *uid == 0) return true;
    }
  }
  if (ctx.use_account_database && !name.empty()) {
    passwd pw{};
    passwd* found = nullptr;
    std::vector<char> buf(16384);
    // getpwnam_r returns 0 for an unknown name as well and then leaves `found` null, so both are
    // tested. The system database can also know accounts that are not in the account file.
    if (::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_uid == 0) {
      return true;
    }
  }
  return false;
}

std::optional<std::string> invoking_home_dir(const Context& ctx) {
  // An empty HOME is treated like a missing one and leads on to the account database.
  if (auto home = daemon_impl::env_var(ctx, "HOME"); home && !home->empty()) return *home;
  if (ctx.use_account_database) {
    passwd pw{};
    passwd* found = nullptr;
    std::vector<char> buf(16384);
    if (::getpwuid_r(ctx.euid, &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
        found->pw_dir[0] != '\0') {
      // The fields of `pw` point into `buf`, so the path is copied before the buffer goes away.
      return std::string(found->pw_dir);
    }
  }
  return std::nullopt;
}

// The executable's folder comes first, then the tool folders under the home folder, the standard
// system folders, and last what the installing shell's PATH adds. The result is fixed in the unit,
// so later changes to that PATH have no effect until the service is installed again.
std::string build_path_line(const std::string& bin_dir, const std::string& home, const cli::Environment& env) {
  std::vector<std::string> entries = {bin_dir};
  for (const char* sub : {".local/bin", ".npm-global/bin", ".cargo/bin"}) {
    entries.push_back((std::filesystem::path(home) / sub).string());
  }
  for (const char* dir : {"/usr/local/sbin", "/usr/local/bin", "/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
    entries.emplace_back(dir);
  }
  if (auto it = env.find("PATH"); it != env.end()) {
    for (std::string& segment : split_path_list(it->second)) {
      // Comparing with the growing list also drops repeats within PATH itself. With PATH
      // "/usr/bin:/opt/x:/opt/x" only one "/opt/x" is appended, as "/usr/bin" is already there.
      if (std::find(entries.begin(), entries.end(), segment) == entries.end()) entries.push_back(std::move(segment));
    }
  }
  return daemon_impl::join(entries, ":");
}

Expected<std::string, std::string> render_user_unit(const std::string& executable, const std::string& path_line) {
  // Both values are checked before any text is built, so a refused value yields an error and no
  // partial unit.
  for (auto [what, value] : {std::pair{"the executable path", &executable}, std::pair{"the PATH line", &path_line}}) {
    if (auto e = daemon_impl::control_character_error(what, *value)) return unexpected(std::move(*e));
  }
  std::string u;
  u += "[Unit]\n";
  u += "Description=" + daemon_impl::escape_specifiers(kDescription) + "\n";
  u += "After=network.target\n";
  // Together with RestartSec=10 this bounds a crash loop: at most five starts within 600 seconds.
  // A server that fails at once uses them up in under a minute, and systemd then stops trying.
  u += "StartLimitIntervalSec=600\n";
  u += "StartLimitBurst=5\n";
  u += "\n";
  u += "[Service]\n";
  u += "Type=simple\n";
  u += "ExecStart=" + daemon_impl::exec_program(executable) + " server start\n";
  // The quotes enclose the whole assignment, so a folder name with a space stays part of PATH
  // instead of starting another assignment.
  u += "Environment=\"PATH=" + daemon_impl::quoted_content(path_line) + "\"\n";
  u += "Restart=on-failure\n";
  u += "RestartSec=10\n";
  u += "# SIGTERM stops the server in order within 30 s; it exits with status 1 when it could not\n";
  u += "# store everything it had accepted (runs' output, chat messages), and the unit then reads failed.\n";
  // In mixed mode only the main process gets SIGTERM; whatever remains in the service's group is
  // killed afterwards. The 60 second timeout leaves room beyond the 30 seconds named in the unit's
  // own comment.
  u += "KillMode=mixed\n";
  u += "KillSignal=SIGTERM\n";
  u += "TimeoutStopSec=60\n";
  u += "StandardOutput=journal\n";
  u += "StandardError=journal\n";
  u += "\n";
  u += "[Install]\n";
  u += "WantedBy=default.target\n";
  return u;
}

// The restart, stop and logging settings repeat those of render_user_unit, so a change to one
// usually belongs in both. This unit adds the account, its home folder and its identity variables.
Expected<std::string, std::string> render_system_unit(const std::string& user, const std::string& executable,
                                                      const std::string& home, const std::string& path_line) {
  for (auto [what, value] : {std::pair{"the service account", &user}, std::pair{"the executable path", &executable},
                             std::pair{"the home folder", &home}, std::pair{"the PATH line", &path_line}}) {
    if (auto e = daemon_impl::control_character_error(what, *value)) return unexpected(std::move(*e));
  }
  std::string u;
  u += "[Unit]\n";
  u += "Description=" + daemon_impl::escape_specifiers(kDescription) + "\n";
  u += "After=network-online.target\n";
  // After= only sets the order; Wants= is what pulls the network target into the start.
  u += "Wants=network-online.target\n";
  u += "StartLimitIntervalSec=600\n";
  u += "StartLimitBurst=5\n";
  u += "\n";
  u += "[Service]\n";
  u += "Type=simple\n";
  u += "User=" + daemon_impl::escape_specifiers(user) + "\n";
  u += "ExecStart=" + daemon_impl::exec_program(executable) + " server start\n";
  // The setting takes the rest of its line as one path, so spaces need no quotes and only percent
  // signs are escaped.
  u += "WorkingDirectory=" + daemon_impl::escape_specifiers(home) + "\n";
  u += "Environment=\"HOME=" + daemon_impl::quoted_content(home) + "\"\n";
  // These name the service account, not the root account that runs the installation.
  u += "Environment=\"USER=" + daemon_impl::quoted_content(user) + "\"\n";
  u += "Environment=\"LOGNAME=" + daemon_impl::quoted_content(user) + "\"\n";
  u += "Environment=\"PATH=" + daemon_impl::quoted_content(path_line) + "\"\n";
  u += "Restart=on-failure\n";
  u += "RestartSec=10\n";
  u += "# SIGTERM stops the server in order within 30 s; it exits with status 1 when it could not\n";
  u += "# store everything it had accepted (runs' output, chat messages), and the unit then reads failed.\n";
  u += "KillMode=mixed\n";
  u += "KillSignal=SIGTERM\n";
  u += "TimeoutStopSec=60\n";
  u += "StandardOutput=journal\n";
  u += "StandardError=journal\n";
  u += "\n";
  u += "[Install]\n";
  // Reached during a normal boot, so the service starts without a login; the user unit hangs on
  // the user manager's default.target instead.
  u += "WantedBy=multi-user.target\n";
  return u;
}

void check_linger(Context& ctx) {
  // LOGNAME is consulted only when USER is not set at all. Without a name there is nothing to look
  // up, and the check ends without printing.
  auto name = daemon_impl::env_var(ctx, "USER");
  if (!name) name = daemon_impl::env_var(ctx, "LOGNAME");
  if (!name || name->empty()) return;
  std::error_code ec;
  // systemd keeps a file named after each lingering account in this folder, so finding it answers
  // the question without running loginctl.
  if (std::filesystem::exists(ctx.linger_dir / *name, ec)) {
    *ctx.out << "Linger is enabled (service survives logout)\n";
    return;
  }
  auto run = cli::run_program_captured({"loginctl", "show-user", *name, "--property=Linger", "--value"}, ctx.env);
  if (!run) {
    *ctx.out << "Could not check linger status\n  To enable: sudo loginctl enable-linger " << *name << "\n";
    return;
  }
  // loginctl's answer ends in a line feed, so it is trimmed and lower-cased before comparison:
  // "yes\n" becomes "yes". Anything other than the three accepted words, empty output included, is
  // reported as disabled.
  std::string value = text::ascii_lower(daemon_impl::trim(run->out));
  if (value == "1" || value == "true" || value == "yes") {
    *ctx.out << "Linger is enabled (service survives logout)\n";
  } else {
    *ctx.out << "Linger is disabled (service may stop when you log out)\n"
             << "  Run: sudo loginctl enable-linger " << *name << "\n";
  }
}

}  // namespace zub::daemon
