/*
 * Pins down how the configuration file is found, created, read and saved, and how paths in it are
 * expanded. Load tests put a text in place, load it, and compare the record, the warning on stderr
 * and the file afterwards, since loading must leave an existing file as it is. Path tests swap the
 * process-wide home lookup and clear it again at the end. Save tests compare the written file byte
 * for byte, then make the folder, the temporary file or the rename fail and check that what was
 * there survives.
 */
#include <gtest/gtest.h>

#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <thread>

#include "config/config.hpp"
#include "support/home_fixture.hpp"

namespace zub::config_test {

// Compared byte for byte, so key order and quoting count. The ~ in db_path stays unexpanded in the
// file although the loaded record holds the full path, and executors is missing because it is read
// but not written.
const char* const kDefaultFile =
    "port: 8088\n"
    "host: 127.0.0.1\n"
    "db_path: ~/.zub/data.db\n"
    "log_level: INFO\n"
    "auto_backup_enabled: false\n"
    "auto_backup_cron: 0 0 3 * * *\n"
    "auto_backup_max_files: 30\n"
    "slash_command_rules: []\n"
    "default_response_todo_id: null\n"
    "history_message_max_age_secs: 600\n";

using ConfigLoad = HomeTest;
using ConfigSave = HomeTest;

// The first load both creates the file and returns the record, without a warning. The two differ
// on purpose: the file has ~/.zub/data.db, the record has the path under the home folder.
TEST_F(ConfigLoad, MissingFileIsCreatedWithTheDefaults) {
  auto [config, err] = load_capturing();
  EXPECT_EQ(err, "");
  EXPECT_EQ(read_text(config_file()), kDefaultFile);
  EXPECT_EQ(config, loaded_defaults());
  EXPECT_EQ(config.db_path, home_ + "/.zub/data.db");
  EXPECT_EQ(config.executors, ExecutorPaths::defaults());
  struct stat st {};
  ASSERT_EQ(::stat(config_file().parent_path().c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: the new folder is open to its
  // owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(stray_files().empty());
}

TEST_F(ConfigLoad, FileThatCannotBeCreatedGivesTheWriteWarning) {
  // A regular file at .zub makes any path below it fail with ENOTDIR, even for root, whom
  // permissions would not stop. Load reports the failed creation here, not a failed read.
  write_text(fs::path(home_) / ".zub", "a file where the folder belongs");
  auto [config, err] = load_capturing();
  EXPECT_EQ(err, "Warning: failed to write config.yaml (Not a directory), using in-memory defaults\n");
  EXPECT_EQ(config, loaded_defaults());
}

// A file without content counts as present with nothing set, so it is not filled with the defaults
// as a missing one would be. A document that says null is a different case and gives a warning.
TEST_F(ConfigLoad, EmptyAndCommentOnlyFilesGiveDefaultsSilently) {
  for (const char* content :
       {"", "   \n\n", "# only a comment\n  # another\n", "---\n", "--- # empty document\n...\n"}) {
    auto [config, err] = load_with(content);
    EXPECT_EQ(err, "") << content;
    EXPECT_EQ(config, loaded_defaults()) << content;
    EXPECT_EQ(read_text(config_file()), content) << "rewritten: " << content;
  }
}

TEST_F(ConfigLoad, PresentKeysOverrideDefaultsAndTheFileStaysAsItIs) {
  // One text with the awkward but legal forms: an unknown key, an alias to an anchor held by
  // another unknown key, a hexadecimal number, a capitalised boolean, and the largest signed and
  // unsigned 64-bit values.
  const std::string content =
      "# my settings\n"
      "port: 9000\n"
      "unknown_key: {nested: [1, 2]}\n"
      "log_level: ~\n"
      "host: 192.168.1.5\n"
      "auto_backup_enabled: True\n"
      "auto_backup_max_files: 0x10\n"
      "executors:\n"
      "  codex: bin/codex\n"
      "  claude_code: /opt/c/claude\n"
      "  kimi: kimi\n"
      "  other: x\n"
      "rule_template: &rule {slash_command: /deploy, todo_id: -3, enabled: true, note: skipped}\n"
      "slash_command_rules:\n"
      "- *rule\n"
      "- slash_command: '/off'\n"
      "  todo_id: 9223372036854775807\n"
      "  enabled: false\n"
      "default_response_todo_id: ~\n"
      "history_message_max_age_secs: 18446744073709551615\n";
  auto [config, err] = load_with(content);
  EXPECT_EQ(err, "");
  EXPECT_EQ(read_text(config_file()), content);
  Config expected = loaded_defaults();
  expected.port = 9000;
  // A string field keeps the scalar's own text, so ~ becomes a one-character level, while the same
  // ~ in default_response_todo_id means unset.
  expected.log_level = "~";
  expected.host = "192.168.1.5";
  expected.auto_backup_enabled = true;
  expected.auto_backup_max_files = 16;
  // A relative executor path with a slash is put under the home folder. The bare kimi has no
  // slash, stays a command name and so equals the default; the unknown executor is skipped.
  expected.executors.codex = home_ + "/bin/codex";
  expected.executors.claude_code = "/opt/c/claude";
  // The first rule comes through the alias, and its extra note field is dropped without a warning.
  expected.slash_command_rules = {{"/deploy", -3, true}, {"/off", INT64_MAX, false}};
  expected.history_message_max_age_secs = UINT64_MAX;
  EXPECT_EQ(config, expected);

  // A key that is absent takes its default one by one, so a file with a single line is enough and
  // is not completed on disk.
  auto [only_port, err2] = load_with("port: 9000\n");
  Config port_only = loaded_defaults();
  port_only.port = 9000;
  EXPECT_EQ(only_port, port_only);
  EXPECT_EQ(read_text(config_file()), "port: 9000\n");

  // A key with no value keeps the default for the executors, the rules and the optional id, but
  // gives an empty string for host. For a number such as port it is an error, as the next test
  // shows.
  auto [empty_values, err3] = load_with("executors:\nslash_command_rules:\ndefault_response_todo_id:\nhost:\n");
  Config empties = loaded_defaults();
  empties.host = "";
  EXPECT_EQ(empty_values, empties);
  EXPECT_EQ(err3, "");
}

TEST_F(ConfigLoad, UnparsableFileGivesOneWarningAndDefaultsAndIsNotRewritten) {
  struct Case {
    std::string content;
    std::string reason;  // the reader's text inside the warning
  };
  // Lines and columns count from 1. In "port: 70000" the value starts at column 7; with no value
  // the position is just after the colon, column 6. A missing field points at the start of its
  // mapping, a duplicate at the second key, and a wrong type for the whole document has no
  // position.
  const Case cases[] = {
      {"port: 70000\n", "port: invalid value: integer `70000`, expected u16 at line 1 column 7"},
      {"port: -1\n", "port: invalid value: integer `-1`, expected u16 at line 1 column 7"},
      {"port: eighty\n", "port: invalid type: string \"eighty\", expected u16 at line 1 column 7"},
      {"port: '8080'\n", "port: invalid type: string \"8080\", expected u16 at line 1 column 7"},
      {"port:\n", "port: invalid type: unit value, expected u16 at line 1 column 6"},
      {"auto_backup_enabled: yes\n",
       "auto_backup_enabled: invalid type: string \"yes\", expected a boolean at line 1 column 22"},
      {"port: 1\nhost: a\nport: 2\n", "duplicate field `port` at line 3 column 1"},
      {"slash_command_rules:\n- slash_command: /a\n  todo_id: 1\n",
       "slash_command_rules[0]: missing field `enabled` at line 2 column 3"},
      {"executors: [a]\n", "executors: invalid type: sequence, expected struct ExecutorPaths at line 1 column 12"},
      {"- port: 1\n", "invalid type: sequence, expected struct Config"},
      {"null\n", "invalid type: unit value, expected struct Config"},
      {"port: 1\n---\nport: 2\n",
       "deserializing from YAML containing more than one document is not supported at line 2 column 1"},
      {"port: [1\n", "did not find expected ',' or ']' (while parsing a flow sequence) at line 2 column 1"},
  };
  for (const auto& c : cases) {
    auto [config, err] = load_with(c.content);
    EXPECT_EQ(err, "Warning: failed to parse config.yaml (" + c.reason + "), using defaults\n") << c.content;
    // Nothing read before the error is kept: with port 1, host a and a second port, the result
    // still has the default port and host.
    EXPECT_EQ(config, loaded_defaults()) << c.content;
    EXPECT_EQ(read_text(config_file()), c.content) << c.content;
  }
}

TEST_F(ConfigLoad, UnreadableFileGivesTheReadWarning) {
  // The first line alone would parse, but the bytes after it are not UTF-8, so the whole text is
  // refused at the read step and port 1 is not taken over.
  auto [config, err] = load_with("port: 1\n\xff\xfe\n");
  EXPECT_EQ(err, "Warning: failed to read config.yaml (stream did not contain valid UTF-8), using defaults\n");
  EXPECT_EQ(config, loaded_defaults());
  EXPECT_EQ(read_text(config_file()), "port: 1\n\xff\xfe\n");

  // A folder in the file's place can be opened but not read as a file. Load must neither remove
  // nor replace it.
  fs::remove(config_file());
  fs::create_directories(config_file());
  auto [config2, err2] = load_capturing();
  EXPECT_EQ(err2, "Warning: failed to read config.yaml (Is a directory), using defaults\n");
  EXPECT_EQ(config2, loaded_defaults());
  EXPECT_TRUE(fs::is_directory(config_file()));
}

TEST_F(ConfigLoad, WithoutAHomeFolderTheFileLivesUnderTheWorkingDirectory) {
  set_home_dir_lookup([] { return std::optional<std::string>(); });
  fs::path before = fs::current_path();
  // The working directory belongs to the whole process. It moves into the test's home so that the
  // relative path lands there, and goes back before the checks that follow.
  fs::current_path(home_);
  EXPECT_EQ(Config::config_path(), "./.zub/config.yaml");
  ::testing::internal::CaptureStderr();
  Config config = Config::load();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  fs::current_path(before);
  EXPECT_EQ(read_text(fs::path(home_) / ".zub" / "config.yaml"), kDefaultFile);
  // Compared with the plain defaults rather than loaded_defaults(), because without a home folder
  // db_path keeps its ~.
  EXPECT_EQ(config, Config::defaults());  // nothing expanded
  EXPECT_EQ(Config::normalize_single_path("a/b"), "a/b");
}

TEST(HomeDir, StandardLookupUsesHomeThenTheAccount) {
  const char* old = std::getenv("HOME");
  // Copied because the pointer from getenv may not outlive the setenv calls below.
  std::string saved = old ? old : "";
  passwd* pw = ::getpwuid(::getuid());
  ASSERT_NE(pw, nullptr);
  // Also copied: getpwuid may return static storage that a later call overwrites.
  std::string account_home = pw->pw_dir;

  ::setenv("HOME", "/somewhere/else", 1);
  EXPECT_EQ(home_dir(), "/somewhere/else");
  EXPECT_EQ(Config::config_path(), "/somewhere/else/.zub/config.yaml");
  ::setenv("HOME", "", 1);
  // An empty HOME counts the same as an unset one, and the account's entry is used.
  EXPECT_EQ(home_dir(), account_home);
  ::unsetenv("HOME");
  EXPECT_EQ(home_dir(), account_home);

  // If HOME was not set at the start, the unsetenv above has already restored that state.
  if (old) ::setenv("HOME", saved.c_str(), 1);
}

TEST(ConfigPaths, NormalizeSinglePath) {
  set_home_dir_lookup([] { return std::optional<std::string>("/h"); });
  struct Case {
    std::string input;
    std::string expected;
  };
  // Leading tildes and the slashes after them are dropped and the rest is joined to the home
  // folder, so "~~//x" gives x and then /h/x, and a lone "~" gives "/h/" with an empty rest. A
  // name without a slash stays as it is. For ".//x" the "./" goes first and leaves "/x", which is
  // absolute and so does not go under the home. A ".." is kept, not resolved.
  const Case cases[] = {
      {"", ""},
      {"~", "/h/"},
      {"~/x", "/h/x"},
      {"~x", "/h/x"},
      {"~~//x", "/h/x"},
      {"~user/x", "/h/user/x"},
      {"~/.zub/data.db", "/h/.zub/data.db"},
      {"/abs/p", "/abs/p"},
      {"my.db", "my.db"},
      {"kimi", "kimi"},
      {"file:x", "file:x"},
      {"./data/my.db", "/h/data/my.db"},
      {"././data/my.db", "/h/data/my.db"},
      {"bin/codex", "/h/bin/codex"},
      {".//x", "/x"},
      {"../up/x", "/h/../up/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(Config::normalize_single_path(c.input), c.expected) << c.input;

  // A home that already ends in a slash does not get a second one.
  set_home_dir_lookup([] { return std::optional<std::string>("/h/"); });
  EXPECT_EQ(Config::normalize_single_path("~"), "/h/");
  EXPECT_EQ(Config::normalize_single_path("~/x"), "/h/x");
  // A home path that is not UTF-8 comes out with U+FFFD in place of the bad byte, so the result is
  // valid text.
  set_home_dir_lookup([] { return std::optional<std::string>("/h\xff"); });
  EXPECT_EQ(Config::normalize_single_path("~/x"), "/h\xEF\xBF\xBD/x");
  // With no home folder nothing is stripped either; even a leading "./" stays.
  set_home_dir_lookup([] { return std::optional<std::string>(); });
  for (const char* p : {"~/x", "a/b", "./a/b", "~"}) EXPECT_EQ(Config::normalize_single_path(p), p);
  set_home_dir_lookup({});
}

TEST(ConfigPaths, NormalizePathsTouchesOnlyPaths) {
  set_home_dir_lookup([] { return std::optional<std::string>("/h"); });
  Config c;
  c.host = "~/not-a-path";
  c.db_path = "./data/my.db";
  c.executors.codex = "bin/codex";
  c.executors.claude_code = "/opt/c/claude";
  c.executors.hermes = "~/tools/hermes";
  c.normalize_paths();
  EXPECT_EQ(c.db_path, "/h/data/my.db");
  EXPECT_EQ(c.executors.codex, "/h/bin/codex");
  EXPECT_EQ(c.executors.claude_code, "/opt/c/claude");
  EXPECT_EQ(c.executors.hermes, "/h/tools/hermes");
  EXPECT_EQ(c.executors.kimi, "kimi");
  EXPECT_EQ(c.host, "~/not-a-path");
  set_home_dir_lookup({});
  // The address always names localhost: host is still "~/not-a-path" here and does not appear,
  // only the port does.
  EXPECT_EQ(c.server_url(), "http://localhost:8088");
  c.port = 1;
  EXPECT_EQ(c.server_url(), "http://localhost:1");
}

TEST_F(ConfigSave, SaveWritesTenKeysAndReadsBack) {
  // The comment, the unknown key and the executors below are all lost by the save, because it
  // writes the record's ten keys and does not edit the old text.
  write_text(config_file(), "# comment\nunknown: 1\nexecutors:\n  codex: /x/codex\nport: 1\n");
  auto [loaded, err] = load_capturing();
  EXPECT_EQ(loaded.executors.codex, "/x/codex");
  Config c = loaded;
  // Written plain, true would be a boolean in YAML and the command null below a null, so the save
  // has to quote both; the empty level needs quotes to show as a string.
  c.host = "true";
  c.log_level = "";
  c.auto_backup_cron = "0 0 4 * * *";
  c.slash_command_rules = {{"/a", -5, true}, {"null", 0, false}};
  c.default_response_todo_id = 7;
  // The copy shows that save leaves the caller's record alone, executors included, although they
  // are not written.
  const Config before = c;
  ASSERT_TRUE(c.save().has_value());
  EXPECT_EQ(c, before);  // save changes nothing in the record
  EXPECT_EQ(read_text(config_file()),
            "port: 1\n"
            "host: 'true'\n"
            "db_path: " +
                home_ +
                "/.zub/data.db\n"
                "log_level: ''\n"
                "auto_backup_enabled: false\n"
                "auto_backup_cron: 0 0 4 * * *\n"
                "auto_backup_max_files: 30\n"
                "slash_command_rules:\n"
                "- slash_command: /a\n"
                "  todo_id: -5\n"
                "  enabled: true\n"
                "- slash_command: 'null'\n"
                "  todo_id: 0\n"
                "  enabled: false\n"
                "default_response_todo_id: 7\n"
                "history_message_max_age_secs: 600\n");
  auto [again, err2] = load_capturing();
  Config expected = c;
  expected.executors = ExecutorPaths::defaults();  // never written back
  EXPECT_EQ(again, expected);
  EXPECT_TRUE(stray_files().empty());
}

// The bound of running executions and the lowered output priority are read when the file has
// them and kept through a save; a file without them stays without them (the defaults apply).
TEST_F(ConfigSave, TheRunningBoundAndTheOutputPriorityAreKeptOnlyWhenSet) {
  auto [plain, err] = load_with("port: 1\n");
  EXPECT_EQ(plain.max_running_executions, std::nullopt);
  EXPECT_EQ(plain.lower_output_priority, std::nullopt);
  ASSERT_TRUE(plain.save().has_value());
  // The unset id is written as null, but these two keys are left out altogether when unset, which
  // keeps an old file's set of keys the same.
  EXPECT_EQ(read_text(config_file()).find("max_running_executions"), std::string::npos);
  EXPECT_EQ(read_text(config_file()).find("lower_output_priority"), std::string::npos);

  auto [bounded, err2] = load_with("max_running_executions: 3\nlower_output_priority: true\nport: 1\n");
  EXPECT_EQ(err2, "");
  EXPECT_EQ(bounded.max_running_executions, std::optional<std::uint64_t>(3));
  EXPECT_EQ(bounded.lower_output_priority, std::optional<bool>(true));
  ASSERT_TRUE(bounded.save().has_value());
  auto [again, err3] = load_capturing();
  EXPECT_EQ(again.max_running_executions, std::optional<std::uint64_t>(3));
  EXPECT_EQ(again.lower_output_priority, std::optional<bool>(true));
}

TEST_F(ConfigSave, FolderThatCannotBeCreated) {
  write_text(fs::path(home_) / ".zub", "not a folder");
  auto r = Config::defaults().save();
  ASSERT_FALSE(r.has_value());
  // Creating the folder reports that the name is taken, where loading in the same situation
  // reports "Not a directory".
  EXPECT_EQ(r.error(), "Failed to create config dir: File exists");
  EXPECT_EQ(read_text(fs::path(home_) / ".zub"), "not a folder");
}

TEST_F(ConfigSave, FailedTempWriteLeavesTheOldFile) {
  Config old;
  old.port = 1111;
  ASSERT_TRUE(old.save().has_value());
  const std::string before = read_text(config_file());

  // Running as root, permissions cannot make the write fail: a file-size limit can.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // The default action of SIGXFSZ ends the process. Ignored, it lets the write fail with EFBIG,
  // which the save can report.
  auto previous = ::signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  // 16 bytes is less than the first two lines of the file, so the write must fail. Only the soft
  // limit is lowered; the hard one stays, so the limit can be raised again.
  small.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  Config c;
  c.port = 2222;
  // Only the save runs under the limit. Limit and signal are restored before the first ASSERT,
  // which could otherwise leave the test with both still changed.
  auto r = c.save();
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, previous);

  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Failed to write temp config: File too large");
  EXPECT_EQ(read_text(config_file()), before);
  EXPECT_TRUE(stray_files().empty());
}

TEST_F(ConfigSave, FailedRenameLeavesTheOldFile) {
  // A rename cannot replace a folder with a file, and the entry inside also keeps the folder from
  // being removed as empty.
  fs::create_directories(config_file() / "occupied");
  auto r = Config::defaults().save();
  ASSERT_FALSE(r.has_value());
  // Only the save's own prefix is compared; the system's reason after it is left open.
  EXPECT_EQ(r.error().rfind("Failed to rename config: ", 0), 0u) << r.error();
  EXPECT_TRUE(fs::is_directory(config_file() / "occupied"));
  EXPECT_TRUE(stray_files().empty());
}

TEST_F(ConfigSave, ConcurrentSavesNeverLeaveAMixedFile) {
  constexpr int kWriters = 4;
  std::vector<Config> configs(kWriters);
  std::set<std::string> whole_files;
  for (int i = 0; i < kWriters; ++i) {
    configs[i].port = static_cast<std::uint16_t>(1000 + i);
    // Each writer has its own letter and length, 20000, 23000, 26000 and 29000 bytes, so a text
    // pieced together from two writers matches none of the whole files.
    configs[i].host = std::string(20000 + 3000 * i, static_cast<char>('a' + i));
    for (int k = 0; k < 50; ++k) configs[i].slash_command_rules.push_back({"/c" + std::to_string(k), k, k % 2 == 0});
    // Each record is saved once alone to learn its exact text before the threads start.
    ASSERT_TRUE(configs[i].save().has_value());
    whole_files.insert(read_text(config_file()));
  }
  ASSERT_EQ(whole_files.size(), static_cast<std::size_t>(kWriters));

  // Tells the reader loop when to stop; each writer counts itself out after its 25 saves.
  std::atomic<int> running{kWriters};
  std::atomic<int> failures{0};
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i) {
    // Each thread saves only its own record, so the threads share the file and the two counters
    // but no configuration.
    writers.emplace_back([&, i] {
      for (int n = 0; n < 25; ++n) {
        if (!configs[i].save()) ++failures;
      }
      --running;
    });
  }
  int reads = 0;
  int mixed = 0;
  while (running > 0) {
    std::string text = read_text(config_file());
    ++reads;
    // An empty or missing file counts as mixed too, so a save may not clear or remove the old file
    // before the new one is in place.
    if (!whole_files.count(text)) ++mixed;
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(mixed, 0) << "of " << reads << " reads";
  EXPECT_TRUE(whole_files.count(read_text(config_file())));
  EXPECT_TRUE(stray_files().empty());
}

}  // namespace zub::config_test
