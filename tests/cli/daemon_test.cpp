/*
 * Runs the daemon commands inside a temporary directory, with shell scripts taking the place of
 * systemctl, journalctl and loginctl. The fixture fills a Context with the environment, effective
 * user id, paths and output streams; a test adjusts it, runs an action, and then checks the exit
 * status, both streams, the unit file and the calls the scripts logged. The streams and the log
 * are cleared before each action, so every run is judged alone. Unit files and changes to the
 * Context stay until the test ends, and later steps of a test often build on them.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "cli/daemon.hpp"
#include "cli_test_support.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace zub::daemon_test {

namespace fs = std::filesystem;
using cli::DaemonAction;

using test::read_file;

// The executable bit matters for the fake tools, which are started as programs by name through
// PATH.
void write_file(const std::string& path, const std::string& text, bool executable = false) {
  test::write_file(path, text);
  if (executable) ::chmod(path.c_str(), 0755);
}

// Fake systemctl, journalctl and loginctl: each appends its arguments to $FAKE_LOG. With
// FAKE_UNREACHABLE set, systemctl fails as it does without a service manager to talk to: that
// text on standard error, exit status 1.
constexpr const char* kSystemctl = R"(#!/bin/sh
echo "systemctl $*" >> "$FAKE_LOG"
if [ -n "${FAKE_UNREACHABLE:-}" ]; then printf '%s\n' "$FAKE_UNREACHABLE" >&2; exit 1; fi
verb=""
for a in "$@"; do
  case "$a" in --user) ;; *) verb="$a"; break ;; esac
done
case "$verb" in
  is-active) echo "${FAKE_ACTIVE:-inactive}" ;;
  status) echo "zub.service - status text"; echo "status warning" >&2 ;;
esac
if [ "$verb" = "${FAKE_FAIL:-}" ]; then exit 3; fi
exit 0
)";
// The two streams differ on purpose of the checks: the status test expects the log lines in the
// output but not "journal noise" in the errors, whereas the error text of `systemctl status` has
// to be passed on.
constexpr const char* kJournalctl = R"(#!/bin/sh
echo "journalctl $*" >> "$FAKE_LOG"
echo "log line 1"
echo "log line 2"
echo "journal noise" >&2
)";
// Prints $FAKE_LINGER exactly as given, with its spaces and letter case, so tests can check how
// the answer is interpreted.
constexpr const char* kLoginctl = R"(#!/bin/sh
echo "loginctl $*" >> "$FAKE_LOG"
printf '%s\n' "$FAKE_LINGER"
)";

// Designated initializers leave the other members at their defaults on purpose.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

class DaemonTest : public ::testing::Test {
 protected:
  // The temporary directory has to come first, because every path below is built from its root.
  // The defaults describe an ordinary account with uid 1000 and nothing installed; tests that need
  // root set euid themselves.
  void SetUp() override {
    temp_.emplace("zub-cli-test");
    root = temp_->path.string();
    fake_bin = root + "/fakebin";
    home = root + "/home/zubtester";
    exe = root + "/opt/zub/bin/zub";
    log = root + "/calls.log";
    write_file(fake_bin + "/systemctl", kSystemctl, true);
    write_file(fake_bin + "/journalctl", kJournalctl, true);
    write_file(fake_bin + "/loginctl", kLoginctl, true);
    // Install refuses when this file is missing, so it has to exist. Its content does not matter,
    // since the tests only look for its path in the unit text.
    write_file(exe, "#!/bin/sh\n", true);
    // Each line serves a lookup case: root's line ends in a carriage return that must not end up
    // in the home path, "short" has too few fields to hold a home directory, alice's home is not
    // under /home, and toor is a second name for uid 0.
    write_file(root + "/passwd",
               "root:x:0:0:root:/root:/bin/bash\r\n"
               "short:x:1\n"
               "alice:x:1000:1000:Alice:/srv/alice:/bin/sh\n"
               "toor:x:0:0::/root:/bin/sh\n");
    fs::create_directories(home);
    // The fakes' directory leads PATH, so the tool names resolve to the scripts rather than to the
    // system's own programs. The scripts read their FAKE_ settings from this same map, so a test
    // steers them by editing ctx.env between runs.
    ctx.env = {{"PATH", fake_bin + ":/usr/bin:/bin"},
               {"HOME", home},
               {"USER", "zubtester"},
               {"FAKE_LOG", log},
               {"FAKE_LINGER", "no"}};
    ctx.euid = 1000;
    ctx.argv0 = exe;
    ctx.system_unit_dir = root + "/etc/systemd/system";
    ctx.passwd_file = root + "/passwd";
    ctx.linger_dir = root + "/linger";
    // The expected results rest on the passwd file written above alone: bob is not in it and
    // therefore counts as unknown.
    ctx.use_account_database = false;
    // The Context holds plain pointers to the fixture's streams. Both streams are declared before
    // ctx and so are destroyed after it.
    ctx.out = &out;
    ctx.err = &err;
  }
  void TearDown() override { temp_.reset(); }

  // Taking Install directly lets a test write run(DaemonAction::Install{.system = true}) without
  // wrapping the action.
  int run(DaemonAction::Install a) { return run_action(DaemonAction{a}); }
  // Clears both streams and deletes the call log before the action, so that out, err and calls()
  // describe this run only. The result is the command's exit status.
  int run_action(DaemonAction a) {
    out.str("");
    err.str("");
    fs::remove(log);
    return daemon::handle_daemon_command(a, ctx);
  }
  // When no fake has run there is no log file; the stream then fails to open and the list is
  // empty. An empty result therefore means that no service tool was called at all.
  std::vector<std::string> calls() const {
    std::vector<std::string> lines;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // Lies under the HOME given in ctx.env, while the system unit below lies in ctx.system_unit_dir.
  std::string user_unit() const { return home + "/.config/systemd/user/zub.service"; }
  std::string system_unit() const { return root + "/etc/systemd/system/zub.service"; }
  // Builds the expected PATH in its fixed order: the binary's directory, three directories in the
  // account's home, the six standard ones, then what the caller's PATH adds. From the fixture's
  // PATH only fake_bin is left to add, because /usr/bin and /bin are already in the standard list.
  std::string path_line(const std::string& account_home) const {
    return root + "/opt/zub/bin:" + account_home + "/.local/bin:" + account_home + "/.npm-global/bin:" + account_home +
           "/.cargo/bin:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin:" + fake_bin;
  }

  // An optional, so that SetUp can create it with its name prefix and TearDown can end its life
  // before the fixture itself is destroyed.
  std::optional<test::TempDir> temp_;
  std::string root, fake_bin, home, exe, log;
  std::ostringstream out, err;
  daemon::Context ctx;
};

TEST_F(DaemonTest, UserInstallWritesTheUnitAndEnablesIt) {
  EXPECT_EQ(run(DaemonAction::Install{}), 0) << err.str();
  // The whole file is compared, so the order of the directives and every line break count, not
  // just the presence of the settings.
  EXPECT_EQ(read_file(user_unit()),
            "[Unit]\n"
            "Description=Zubora (zub) - AI Todo Service\n"
            "After=network.target\n"
            "StartLimitIntervalSec=600\n"
            "StartLimitBurst=5\n"
            "\n"
            "[Service]\n"
            "Type=simple\n"
            "ExecStart=" +
                exe +
                " server start\n"
                "Environment=\"PATH=" +
                path_line(home) +
                "\"\n"
                "Restart=on-failure\n"
                "RestartSec=10\n"
                "# SIGTERM stops the server in order within 30 s; it exits with status 1 when it could not\n"
                "# store everything it had accepted (runs' output, chat messages), and the unit then reads failed.\n"
                "KillMode=mixed\n"
                "KillSignal=SIGTERM\n"
                "TimeoutStopSec=60\n"
                "StandardOutput=journal\n"
                "StandardError=journal\n"
                "\n"
                "[Install]\n"
                "WantedBy=default.target\n");
  EXPECT_EQ(out.str(), "Installing user systemd service to: " + user_unit() +
                           "\n\nuser service installed and enabled!\n\nNext steps:\n  zub daemon start\n"
                           "  zub daemon status\n  journalctl --user -u zub -f  # View logs\n"
                           "Linger is disabled (service may stop when you log out)\n"
                           "  Run: sudo loginctl enable-linger zubtester\n");
  EXPECT_EQ(err.str(), "");
  // The order matters: the first call finds out whether systemd can be reached, the reload makes
  // systemd read the new unit, and only then can the unit be enabled. The linger question comes
  // last, as it only adds advice to the output.
  EXPECT_EQ(calls(), (std::vector<std::string>{"systemctl --user show --property=Version",
                                               "systemctl --user daemon-reload", "systemctl --user enable zub",
                                               "loginctl show-user zubtester --property=Linger --value"}));

  // A second install changes nothing; --force writes again and enables again.
  write_file(user_unit(), "edited");
  EXPECT_EQ(run(DaemonAction::Install{}), 0);
  EXPECT_EQ(out.str(), "Service already installed at: " + user_unit() + "\nUse --force to reinstall\n");
  EXPECT_EQ(read_file(user_unit()), "edited");
  // Finding an existing unit ends the install before any tool is called, even the call that tests
  // whether systemd can be reached.
  EXPECT_TRUE(calls().empty());
  // A user service runs as its owner, so the account given here must leave no trace in the unit,
  // as the search for "bob" confirms.
  EXPECT_EQ(run(DaemonAction::Install{.force = true, .run_as_user = "bob"}), 0);
  EXPECT_NE(read_file(user_unit()).find("ExecStart="), std::string::npos);
  EXPECT_EQ(read_file(user_unit()).find("bob"), std::string::npos);
  // The same four calls as in the first install: --force repeats the whole sequence, not just the
  // writing of the file.
  EXPECT_EQ(calls().size(), 4u);
}

TEST_F(DaemonTest, SystemInstallRunsAsTheInvokingAccount) {
  // A system install needs root, but the service should not run as root. The account comes from
  // SUDO_USER here, ahead of the fixture's USER of zubtester.
  ctx.euid = 0;
  ctx.env["SUDO_USER"] = "alice";
  EXPECT_EQ(run(DaemonAction::Install{.system = true}), 0) << err.str();
  // WorkingDirectory, HOME and the PATH entries use /srv/alice from the passwd file, not a guessed
  // /home/alice.
  EXPECT_EQ(read_file(system_unit()),
            "[Unit]\n"
            "Description=Zubora (zub) - AI Todo Service\n"
            "After=network-online.target\n"
            "Wants=network-online.target\n"
            "StartLimitIntervalSec=600\n"
            "StartLimitBurst=5\n"
            "\n"
            "[Service]\n"
            "Type=simple\n"
            "User=alice\n"
            "ExecStart=" +
                exe +
                " server start\n"
                "WorkingDirectory=/srv/alice\n"
                "Environment=\"HOME=/srv/alice\"\n"
                "Environment=\"USER=alice\"\n"
                "Environment=\"LOGNAME=alice\"\n"
                "Environment=\"PATH=" +
                path_line("/srv/alice") +
                "\"\n"
                "Restart=on-failure\n"
                "RestartSec=10\n"
                "# SIGTERM stops the server in order within 30 s; it exits with status 1 when it could not\n"
                "# store everything it had accepted (runs' output, chat messages), and the unit then reads failed.\n"
                "KillMode=mixed\n"
                "KillSignal=SIGTERM\n"
                "TimeoutStopSec=60\n"
                "StandardOutput=journal\n"
                "StandardError=journal\n"
                "\n"
                "[Install]\n"
                "WantedBy=multi-user.target\n");
  // The advice differs from that of a user install: the commands carry sudo and --system, and
  // there are no linger lines, since a system service does not depend on a login session.
  EXPECT_EQ(out.str(),
            "Installing system systemd service to: " + system_unit() +
                "\n\nsystem service installed and enabled!\n\nNext steps:\n  sudo zub daemon start --system\n"
                "  sudo zub daemon status --system\n  journalctl -u zub -f  # View logs\n");
  EXPECT_EQ(calls(), (std::vector<std::string>{"systemctl show --property=Version", "systemctl daemon-reload",
                                               "systemctl enable zub"}));

  // An account missing from the account file gets /home/<name>.
  EXPECT_EQ(run(DaemonAction::Install{.force = true, .system = true, .run_as_user = "bob"}), 0);
  // SUDO_USER is still alice at this point, so the bob in this unit also shows that an explicit
  // --run-as-user takes precedence.
  std::string unit = read_file(system_unit());
  EXPECT_NE(unit.find("User=bob\n"), std::string::npos);
  EXPECT_NE(unit.find("WorkingDirectory=/home/bob\n"), std::string::npos);
  EXPECT_NE(unit.find("Environment=\"PATH=" + path_line("/home/bob") + "\"\n"), std::string::npos);
}

TEST_F(DaemonTest, SystemInstallRefusals) {
  // Without root nothing is read or written.
  EXPECT_EQ(run(DaemonAction::Install{.system = true}), 1);
  // The check for root comes before the heading is printed, so the refusal is the only output.
  EXPECT_EQ(err.str(), "System service install requires root. Re-run with sudo.\n");
  EXPECT_EQ(out.str(), "");

  ctx.euid = 0;
  // Three ways to end up with root: no other name is available and USER is root, --run-as-user
  // asks for it although SUDO_USER offers alice, or the chosen name differs but has uid 0.
  struct Case {
    std::optional<std::string> run_as_user;
    std::optional<std::string> sudo_user;
    std::string user;
  } cases[] = {
      {std::nullopt, std::nullopt, "root"},
      {"root", "alice", "alice"},
      {"toor", std::nullopt, "alice"},  // uid 0 under another name
  };
  for (const auto& c : cases) {
    // The environment outlives each row, so an earlier SUDO_USER has to be removed before the
    // row's own value, if it has one, is set.
    ctx.env.erase("SUDO_USER");
    if (c.sudo_user) ctx.env["SUDO_USER"] = *c.sudo_user;
    ctx.env["USER"] = c.user;
    EXPECT_EQ(run(DaemonAction::Install{.system = true, .run_as_user = c.run_as_user}), 1);
    // The heading is printed before the account is judged, so it appears even though the install
    // is then refused.
    EXPECT_EQ(out.str(), "Installing system systemd service to: " + system_unit() + "\n");
    EXPECT_EQ(err.str(), "Refusing to install system service as root. Use --run-as-user to specify a user.\n");
    EXPECT_FALSE(fs::exists(system_unit()));
    // Only the reachability call has run: nothing is reloaded or enabled for a refused account.
    EXPECT_EQ(calls(), std::vector<std::string>{"systemctl show --property=Version"});
  }

  // A program path that contains a slash is taken literally, so a missing file there is an error.
  // This run is a user install and gets past the account rules above.
  ctx.argv0 = "/nope/zub";
  EXPECT_EQ(run(DaemonAction::Install{}), 1);
  EXPECT_EQ(err.str(), "zub binary not found at /nope/zub. Run `make install` first.\n");
  EXPECT_FALSE(fs::exists(user_unit()));
}

TEST_F(DaemonTest, InstallReportsAFailingSystemctl) {
  ctx.env["FAKE_FAIL"] = "enable";
  EXPECT_EQ(run(DaemonAction::Install{}), 1);
  // Two lines are expected: the first names the exact command and its status, which is the 3 the
  // fake exits with, and the second names the step that failed. The reload before it succeeded, so
  // it leaves no message.
  EXPECT_EQ(err.str(), "Command `systemctl --user enable zub` failed (exit status 3)\nFailed to enable service\n");
  EXPECT_TRUE(fs::exists(user_unit()));  // kept; `--force` installs again
}

TEST_F(DaemonTest, UnitTextIsQuotedTheSystemdWay) {
  auto unit = daemon::render_user_unit("/opt/my apps/zub%1$x\"\\", "/a b:/c%d:/e\"f\\g");
  ASSERT_TRUE(unit.has_value());
  EXPECT_NE(unit->find("\nExecStart=\"/opt/my apps/zub%%1$$x\\\"\\\\\" server start\n"), std::string::npos) << *unit;
  EXPECT_NE(unit->find("\nEnvironment=\"PATH=/a b:/c%%d:/e\\\"f\\\\g\"\n"), std::string::npos) << *unit;
  // Without a space, quote or backslash the path stays unquoted, but the percent sign still has to
  // be doubled.
  EXPECT_NE(daemon::render_user_unit("/opt/zub%", "/bin")->find("\nExecStart=/opt/zub%% server start\n"),
            std::string::npos);

  // The arguments are account, executable, home and PATH. User and WorkingDirectory are expected
  // without quotes, yet with the same doubling of % as the quoted Environment lines.
  auto system = daemon::render_system_unit("a%b", "/z", "/home/a%b", "/bin");
  ASSERT_TRUE(system.has_value());
  EXPECT_NE(system->find("\nUser=a%%b\n"), std::string::npos);
  EXPECT_NE(system->find("\nWorkingDirectory=/home/a%%b\n"), std::string::npos);
  EXPECT_NE(system->find("\nEnvironment=\"USER=a%%b\"\n"), std::string::npos);

  // A unit file is read line by line, so a line break inside a value would turn the rest of that
  // value into a directive of its own. Such text is refused rather than escaped.
  EXPECT_EQ(daemon::render_user_unit("/z\nExecStartPre=/bin/evil", "/bin").error(),
            "Refusing to write unit file: the executable path contains a control character");
  // The rule covers the account name and the PATH as well as the executable, and it counts a
  // carriage return and the delete character 0x7f as control characters.
  EXPECT_FALSE(daemon::render_system_unit("bob\r", "/z", "/home/bob", "/bin").has_value());
  EXPECT_FALSE(daemon::render_system_unit("bob", "/z", "/home/bob", "/bin\x7f").has_value());

  ctx.euid = 0;
  ctx.env["SUDO_USER"] = "eve\nUser=root";
  // The same refusal has to reach the user through the install command, as status 1 and one line,
  // before any unit file is written.
  EXPECT_EQ(run(DaemonAction::Install{.system = true}), 1);
  EXPECT_EQ(err.str(), "Refusing to write unit file: the service account contains a control character\n");
  EXPECT_FALSE(fs::exists(system_unit()));
}

TEST_F(DaemonTest, PathLineAndAccountLookup) {
  // /usr/bin occurs twice here and is also a standard directory, so only /opt/tools/bin is
  // appended. The standard list itself is kept whole, which is why /usr/local/bin shows up twice
  // in the result: once as the binary's directory and once in the list.
  cli::Environment env = {{"PATH", "/usr/bin:/opt/tools/bin:/usr/bin"}};
  EXPECT_EQ(daemon::build_path_line("/usr/local/bin", "/home/u", env),
            "/usr/local/bin:/home/u/.local/bin:/home/u/.npm-global/bin:/home/u/.cargo/bin:"
            "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin:/opt/tools/bin");
  // Without a PATH variable the line ends after the standard directories, with no trailing colon.
  EXPECT_EQ(
      daemon::build_path_line("/x", "/h", {}),
      "/x:/h/.local/bin:/h/.npm-global/bin:/h/.cargo/bin:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin");
  // A bare name has no directory part, so /usr/local/bin is assumed.
  EXPECT_EQ(daemon::get_zub_bin_dir("zub"), "/usr/local/bin");
  EXPECT_EQ(daemon::get_zub_bin_dir("/opt/zub"), "/opt");

  EXPECT_EQ(daemon::get_user_home_dir("root", ctx), "/root");  // the carriage return is dropped
  EXPECT_EQ(daemon::get_user_home_dir("alice", ctx), "/srv/alice");
  EXPECT_EQ(daemon::get_user_home_dir("short", ctx), std::nullopt);
  // The name has to match in full; being the beginning of "alice" is not enough.
  EXPECT_EQ(daemon::get_user_home_dir("ali", ctx), std::nullopt);
  EXPECT_TRUE(daemon::is_superuser_account("toor", ctx));
  EXPECT_FALSE(daemon::is_superuser_account("alice", ctx));
  // An account file that cannot be read gives the same answer as an unknown account instead of an
  // error.
  ctx.passwd_file = root + "/missing";
  EXPECT_EQ(daemon::get_user_home_dir("alice", ctx), std::nullopt);

  // Without a slash argv0 does not say where the binary lies, so the path reported for the running
  // program is used, here even though no such file exists.
  ctx.argv0 = "zub";
  ctx.current_exe = "/proc/reported/zub";
  EXPECT_EQ(*daemon::get_zub_binary_path(ctx), "/proc/reported/zub");
}

TEST_F(DaemonTest, UninstallStopsDisablesRemovesAndReloads) {
  write_file(user_unit(), "unit");
  EXPECT_EQ(run_action(DaemonAction{DaemonAction::Uninstall{}}), 0) << err.str();
  EXPECT_EQ(out.str(), "Removed " + user_unit() + "\nService uninstalled\n");
  EXPECT_FALSE(fs::exists(user_unit()));
  // The service is stopped and disabled first, and the reload comes last so that systemd also
  // notices that the unit file is gone.
  EXPECT_EQ(calls(), (std::vector<std::string>{"systemctl --user show --property=Version", "systemctl --user stop zub",
                                               "systemctl --user disable zub", "systemctl --user daemon-reload"}));

  // Without a unit file: no removal line, the reload still runs, and an unknown unit is no error.
  ctx.env["FAKE_FAIL"] = "stop";
  // The stop still fails with status 3 here, but without a unit file that is expected and does not
  // count.
  EXPECT_EQ(run_action(DaemonAction{DaemonAction::Uninstall{}}), 0);
  EXPECT_EQ(out.str(), "Service uninstalled\n");
  // The failed stop does not cut the sequence short: disable and reload still follow.
  EXPECT_EQ(calls().size(), 4u);

  // With a unit file a failing call is reported, the rest still runs, and the status is 1.
  write_file(user_unit(), "unit");
  EXPECT_EQ(run_action(DaemonAction{DaemonAction::Uninstall{}}), 1);
  EXPECT_EQ(out.str(), "Removed " + user_unit() + "\n");
  EXPECT_EQ(err.str(), "Command `systemctl --user stop zub` failed (exit status 3)\nFailed to uninstall service\n");
  EXPECT_FALSE(fs::exists(user_unit()));
  EXPECT_EQ(calls().size(), 4u);

  // The unit file was removed by the run before, so this also shows that a failing reload counts
  // even without one, unlike a failing stop.
  ctx.env["FAKE_FAIL"] = "daemon-reload";
  EXPECT_EQ(run_action(DaemonAction{DaemonAction::Uninstall{}}), 1);
  EXPECT_NE(err.str().find("Failed to uninstall service\n"), std::string::npos);

  // The effective uid is still 1000, so the system variant is turned away.
  EXPECT_EQ(run_action(DaemonAction{DaemonAction::Uninstall{true}}), 1);
  EXPECT_EQ(err.str(), "System service uninstall requires root. Re-run with sudo.\n");
}

TEST_F(DaemonTest, StartStopRestart) {
  struct Case {
    DaemonAction action;
    std::string verb;
    std::string done;
  } cases[] = {
      {DaemonAction{DaemonAction::Start{}}, "start", "started"},
      {DaemonAction{DaemonAction::Stop{}}, "stop", "stopped"},
      {DaemonAction{DaemonAction::Restart{}}, "restart", "restarted"},
  };
  for (const auto& c : cases) {
    // The row before ended as root, so the account has to be reset for the user-level run; the
    // failure setting is cleared along with it.
    ctx.euid = 1000;
    ctx.env.erase("FAKE_FAIL");
    EXPECT_EQ(run_action(c.action), 0);
    EXPECT_EQ(out.str(), "Service " + c.done + "\n");
    EXPECT_EQ(calls(), (std::vector<std::string>{"systemctl --user show --property=Version",
                                                 "systemctl --user " + c.verb + " zub"}));

    ctx.env["FAKE_FAIL"] = c.verb;
    EXPECT_EQ(run_action(c.action), 1);
    // Only one line is expected, without the "Command ... failed" line that install and uninstall
    // print.
    EXPECT_EQ(err.str(), "Failed to " + c.verb + " service\n");

    DaemonAction system = c.action;
    // Turns on the system flag in whichever alternative the variant holds. The requires test lets
    // the generic lambda compile for alternatives without such a member, which it leaves alone.
    std::visit(
        [](auto& a) {
          if constexpr (requires { a.system; }) a.system = true;
        },
        system.action);
    EXPECT_EQ(run_action(system), 1);
    EXPECT_EQ(err.str(), "System service " + c.verb + " requires root. Re-run with sudo.\n");
    // FAKE_FAIL is still set, but it plays no part: the root check refuses before any tool is
    // started.
    EXPECT_TRUE(calls().empty());
    ctx.euid = 0;
    ctx.env.erase("FAKE_FAIL");
    EXPECT_EQ(run_action(system), 0);
    EXPECT_EQ(calls(), (std::vector<std::string>{"systemctl show --property=Version", "systemctl " + c.verb + " zub"}));
  }

  // With no systemctl anywhere on PATH the launch itself fails, which is reported differently from
  // a systemctl that runs and returns an error.
  ctx.env["PATH"] = root + "/nonexistent";
  EXPECT_EQ(run_action(DaemonAction{DaemonAction::Start{}}), 1);
  EXPECT_EQ(err.str(), "Failed to run systemctl. Is systemd installed?: No such file or directory (os error 2)\n");
}

TEST_F(DaemonTest, Status) {
  // A service that is not installed is a valid answer, so the status is 0. The reachability call
  // still runs, since the advice to install depends on it.
  EXPECT_EQ(run_action(DaemonAction{DaemonAction::Status{}}), 0);
  EXPECT_EQ(out.str(), "Service is not installed\n  Run: zub daemon install\n");
  EXPECT_EQ(calls(), std::vector<std::string>{"systemctl --user show --property=Version"});
  // The two values are the system and verbose flags, in that order; the advice then changes to the
  // sudo form with --system.
  EXPECT_EQ(run_action(DaemonAction{DaemonAction::Status{true, false}}), 0);
  EXPECT_EQ(out.str(), "Service is not installed\n  Run: sudo zub daemon install --system\n");

  write_file(user_unit(), "unit");
  EXPECT_EQ(run_action(DaemonAction{DaemonAction::Status{}}), 0);
  // The fake answers is-active with "inactive" unless FAKE_ACTIVE is set, which has to be reported
  // as stopped along with the command that starts it.
  EXPECT_EQ(out.str(),
            "zub.service - status text\n\nService is stopped\n  Run: zub daemon start\n"
            "Linger is disabled (service may stop when you log out)\n  Run: sudo loginctl enable-linger zubtester\n");
  EXPECT_EQ(err.str(), "status warning\n");
  EXPECT_EQ(calls(), (std::vector<std::string>{
                         "systemctl --user show --property=Version", "systemctl --user status zub --no-pager",
                         "systemctl --user is-active zub", "loginctl show-user zubtester --property=Linger --value"}));

  // Both answers carry stray spaces and the second is in capitals, so they are recognized only if
  // they are trimmed and compared without regard to case.
  ctx.env["FAKE_ACTIVE"] = "  active \n";
  ctx.env["FAKE_LINGER"] = " YES";
  EXPECT_EQ(run_action(DaemonAction{DaemonAction::Status{false, true}}), 0);
  EXPECT_EQ(out.str(),
            "zub.service - status text\n\nService is running\n\nRecent logs:\nlog line 1\nlog line 2\n"
            "Linger is enabled (service survives logout)\n");
  EXPECT_EQ(err.str(), "status warning\n");
  // The verbose flag inserts the journal call after is-active and before the linger question,
  // which makes it the fourth entry.
  EXPECT_EQ(calls()[3], "journalctl --user -u zub -n 20 --no-pager");

  ctx.euid = 1000;  // status needs no root
  write_file(system_unit(), "unit");
  EXPECT_EQ(run_action(DaemonAction{DaemonAction::Status{true, true}}), 0);
  EXPECT_EQ(calls(), (std::vector<std::string>{"systemctl show --property=Version", "systemctl status zub --no-pager",
                                               "systemctl is-active zub", "journalctl -u zub -n 20 --no-pager"}));
  // Lingering concerns user services only, so a system status neither asks loginctl nor mentions
  // it.
  EXPECT_EQ(out.str().find("Linger"), std::string::npos);

  ctx.env["PATH"] = root + "/nonexistent";
  // The user unit written earlier still exists, so this run needs systemctl, and not being able to
  // start it gives status 1.
  EXPECT_EQ(run_action(DaemonAction{DaemonAction::Status{}}), 1);
  EXPECT_EQ(err.str(), "Failed to run systemctl: No such file or directory (os error 2)\n");
}

// Without a service manager to talk to (no systemd as the init system, or no user manager for
// this login), every command that needs one says so in one line and exits 1; install writes no
// unit file, so a second install fails the same way instead of finding one.
TEST_F(DaemonTest, UnreachableSystemdIsOneLineAndLeavesNothing) {
  // What systemctl prints on a machine whose init is not systemd, and without a user manager.
  const std::string no_init = "System has not been booted with systemd as init system (PID 1). Can't operate.";
  // Only the first line of this text is expected in the message, as system_line shows.
  const std::string system_says = no_init + "\nFailed to connect to bus: Host is down";
  // Begins with an empty line, so the message has to take the first line that has text, not simply
  // the first line.
  const std::string user_says = "\nFailed to connect to bus: No medium found";
  const std::string system_line = "Cannot reach systemd through `systemctl`: " + no_init + "\n";
  const std::string user_line =
      "Cannot reach systemd through `systemctl --user`: Failed to connect to bus: No medium found\n";
  // The name labels failures through SCOPED_TRACE, and system selects the error text, the expected
  // message and the scope of the expected call.
  struct Case {
    const char* name;
    DaemonAction action;
    bool system;
  };
  const Case cases[] = {
      {"install", DaemonAction{DaemonAction::Install{}}, false},
      {"install --system", DaemonAction{DaemonAction::Install{.system = true}}, true},
      {"install --force", DaemonAction{DaemonAction::Install{.force = true}}, false},
      {"start", DaemonAction{DaemonAction::Start{}}, false},
      {"restart --system", DaemonAction{DaemonAction::Restart{true}}, true},
      {"uninstall", DaemonAction{DaemonAction::Uninstall{}}, false},
  };
  // Root lets the --system rows get past the check for root, so that they fail on the unreachable
  // manager instead.
  ctx.euid = 0;
  ctx.env["SUDO_USER"] = "alice";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ctx.env["FAKE_UNREACHABLE"] = c.system ? system_says : user_says;
    for (int attempt = 0; attempt < 2; ++attempt) {
      EXPECT_EQ(run_action(c.action), 1);
      EXPECT_EQ(err.str(), c.system ? system_line : user_line);
      // Even the "Installing ..." heading is missing, because the reachability call comes before
      // it.
      EXPECT_EQ(out.str(), "");
      EXPECT_EQ(calls(), std::vector<std::string>{std::string(c.system ? "systemctl" : "systemctl --user") +
                                                  " show --property=Version"});
      EXPECT_FALSE(fs::exists(user_unit()));
      EXPECT_FALSE(fs::exists(system_unit()));
    }
  }

  // Status of a service that is not installed advises no install that would fail.
  ctx.env["FAKE_UNREACHABLE"] = user_says;
  // Nothing is installed, so the question can be answered without systemd and the status is 0. The
  // reason goes to standard output as part of the advice, and standard error stays empty.
  EXPECT_EQ(run_action(DaemonAction{DaemonAction::Status{}}), 0);
  EXPECT_EQ(out.str(), "Service is not installed\n  " + user_line +
                           "  Without systemd, run the server in a terminal instead: zub server start\n");
  EXPECT_EQ(err.str(), "");

  // An installed unit whose manager cannot be reached is not reported as "stopped", and
  // uninstall leaves it in place.
  write_file(user_unit(), "unit");
  EXPECT_EQ(run_action(DaemonAction{DaemonAction::Status{}}), 1);
  EXPECT_EQ(err.str(), user_line);
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(run_action(DaemonAction{DaemonAction::Uninstall{}}), 1);
  EXPECT_EQ(err.str(), user_line);
  // Removing the file without being able to stop or disable the service would leave the two out of
  // step, so the unit has to survive the failed uninstall.
  EXPECT_TRUE(fs::exists(user_unit()));
}

TEST_F(DaemonTest, LingerCheck) {
  // Calls check_linger directly instead of going through a command, so it clears the output and
  // the log itself. It captures by reference and thus sees each change made to ctx below.
  auto linger = [&] {
    out.str("");
    fs::remove(log);
    daemon::check_linger(ctx);
    return out.str();
  };
  // Without USER or LOGNAME there is no account to ask about, so the check prints nothing and
  // calls nothing.
  ctx.env.erase("USER");
  EXPECT_EQ(linger(), "");
  EXPECT_TRUE(calls().empty());
  // LOGNAME steps in when USER is missing. The answer "1" below counts as enabled, just like
  // "yes".
  ctx.env["LOGNAME"] = "logname-user";
  ctx.env["FAKE_LINGER"] = "1";
  EXPECT_EQ(linger(), "Linger is enabled (service survives logout)\n");
  EXPECT_EQ(calls(), std::vector<std::string>{"loginctl show-user logname-user --property=Linger --value"});

  // A file named after the account in the linger directory settles the question. The fake would
  // answer "no", but it is not asked.
  write_file(root + "/linger/logname-user", "");
  ctx.env["FAKE_LINGER"] = "no";
  EXPECT_EQ(linger(), "Linger is enabled (service survives logout)\n");
  EXPECT_TRUE(calls().empty());

  // USER takes precedence over the LOGNAME that is still set. There is no linger file for this
  // account and loginctl cannot be found, so the result is unknown, which is reported as such and
  // not as disabled.
  ctx.env["USER"] = "other";
  ctx.env["PATH"] = root + "/nonexistent";
  EXPECT_EQ(linger(), "Could not check linger status\n  To enable: sudo loginctl enable-linger other\n");
}

#pragma GCC diagnostic pop

}  // namespace zub::daemon_test
