// End-to-end tests of scheduling and backups against the real zub executable, run under a
// temporary HOME with the fake agent as `claude`: cron executions that start, stop at once and
// come back after a restart; the automatic backup's retention; the YAML round trip over HTTP.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <regex>

#include "db/database.hpp"
#include "db/tag.hpp"
#include "db/todo.hpp"
#include "handlers/handler_test_support.hpp"
#include "support/eventually.hpp"
#include "support/backup_service_support.hpp"
#include "support/http_client.hpp"
#include "support/server_process.hpp"
#include "support/temp_dir.hpp"

namespace zub::sched_backup_process_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Env;
using test::eventually;

// Runs a real server process and checks what it does from three sides: the HTTP answers, the
// captured log and the SQLite file. ServerHome owns the temporary home and the running server, and
// both suites build on it. A test seeds the database or the config file while no server runs, then
// starts one, sends requests and polls for what happens in the background. Calling start_server()
// again on the same home is a restart, so what was stored there carries over. The free functions
// count log lines, read one number from the database and make two exports comparable.
std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  // Moves on one character after a hit, not past the whole match, so overlapping hits count too:
  // "aa" is found twice in "aaa".
  for (auto pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1)) ++n;
  return n;
}

// One integer read with a plain read-only connection; -1 on failure.
std::int64_t query_int(const fs::path& db_file, const std::string& sql) {
  sqlite3* db = nullptr;
  // No COUNT(*) gives -1, so checks such as `== 0` or `>= 2` fail when the read fails instead of
  // passing by accident.
  std::int64_t out = -1;
  if (sqlite3_open_v2(db_file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    // The server may hold a lock on the same file; wait up to five seconds for it rather than fail
    // with a busy error.
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
      out = sqlite3_column_int64(st, 0);
    }
    // Finalizing a null statement does nothing, so this also covers a failed prepare.
    sqlite3_finalize(st);
  }
  // Outside the `if` because SQLite can hand back a handle even when opening fails, and that
  // handle must be closed too.
  sqlite3_close_v2(db);
  return out;
}

// A home folder of its own, with the fake agent first on PATH as `claude`, and the servers
// started in it.
class ServerHome : public ::testing::Test {
 protected:
  // `.zub` is made here so that a test can write the database or config.yaml before the first
  // server start.
  void SetUp() override {
    fs::create_directories(home_ / "bin");
    fs::create_directories(home_ / ".zub");
    fs::create_symlink(fs::path(ZUB_FAKES_DIR) / "fake_agent", home_ / "bin" / "claude");
  }
  void TearDown() override { server_.reset(); }

  fs::path db_file() const { return home_ / ".zub" / "data.db"; }

  // Starts (or restarts) the server and waits until it serves.
  void start_server() {
    // Dropped before the new one is built. Assigning alone would construct the new server first
    // and destroy the old one after, leaving two on the same home for a while.
    server_.reset();
    Env env = test::env_with_home(home_);
    // Put in front, so a lookup of `claude` finds the fake agent before any real one installed on
    // the machine.
    env["PATH"] = (home_ / "bin").string() + ":" + env["PATH"];
    server_ = std::make_unique<test::LiveServer>(home_, env);
    ASSERT_TRUE(server_->ready()) << server_->output();
  }

  // An empty content_type adds no Content-Type header at all, which is how the tests send a body
  // of undeclared type. The port is read from server_ on each call, so requests reach the new
  // process after a restart.
  test::HttpResponse request(const std::string& method, const std::string& target, const std::string& body = {},
                             const std::string& content_type = "application/json") {
    test::HeaderList headers;
    if (!content_type.empty()) headers.emplace_back("Content-Type", content_type);
    return test::http_request(server_->port(), method, target, headers, body);
  }

  // The order of these members matters: home_ is initialized from dir_, and destruction runs
  // backwards, so the server goes before its folder does.
  test::TempDir dir_{"zub-sched-test"};
  const fs::path home_ = dir_.path;
  std::unique_ptr<test::LiveServer> server_;
};

class SchedulerProcessTest : public ServerHome {
 protected:
  // Counts rows of any status, so a run counts as soon as its row exists, whether or not it has
  // finished.
  std::int64_t cron_runs() {
    return query_int(db_file(), "SELECT COUNT(*) FROM execution_records WHERE trigger_type = 'cron'");
  }
};

TEST_F(SchedulerProcessTest, CronRunsStopAtOnceAndComeBackAfterARestart) {
  {
    // The inner scope lets go of the test's own database handle before the server opens the same
    // file.
    auto db = std::move(db::Database::open(db_file().string())).value();
    ASSERT_EQ(db::create_todo(*db, "every two seconds", "hello from cron").value_or(0), 1);
  }
  start_server();
  const std::string every_two = R"({"scheduler_enabled":true,"scheduler_config":"*/2 * * * * *"})";
  auto set = request("PUT", "/xyz/todos/1/scheduler", every_two);
  ASSERT_EQ(set.status, 200) << set.body;

  // Two runs are needed to show that the schedule repeats; a single one could be a one-off.
  ASSERT_TRUE(eventually([&] { return cron_runs() >= 2; }, 12s)) << server_->out();
  EXPECT_TRUE(eventually(
      [&] {
        return query_int(db_file(),
                         "SELECT COUNT(*) FROM execution_records WHERE status = 'success' AND "
                         "trigger_type = 'cron' AND executor = 'claudecode' AND result = 'done'") >= 2;
      },
      10s));
  EXPECT_EQ(query_int(db_file(), "SELECT COUNT(*) FROM execution_records WHERE trigger_type <> 'cron'"), 0);

  // The upsert's lines in order, then the fires.
  const auto out = server_->out();
  // Each search starts where the previous line was found, so the loop checks the order as well as
  // the presence. The texts differ, so one hit cannot serve for two entries.
  std::size_t pos = 0;
  for (const std::string line :
       {"INFO zub::scheduler: Creating job for todo 1 with cron: */2 * * * * *",
        "INFO zub::scheduler: Job created with guid ", "INFO zub::scheduler: Scheduler inited: true",
        "INFO zub::scheduler: Added scheduled task ",
        "INFO zub::scheduler: Scheduled execution triggered for todo 1"}) {
    auto found = out.find(line, pos);
    ASSERT_NE(found, std::string::npos) << line << "\n" << out;
    pos = found;
  }
  auto listed = request("GET", "/xyz/scheduler/todos", {}, {});
  // The trailing comma keeps an id such as 10 from matching.
  EXPECT_NE(listed.body.find(R"("id":1,)"), std::string::npos) << listed.body;

  // Switched off: no fire after the answer (one already running may still record its start).
  auto off = request("PUT", "/xyz/todos/1/scheduler", R"({"scheduler_enabled":false})");
  ASSERT_EQ(off.status, 200) << off.body;
  EXPECT_NE(server_->out().find("INFO zub::scheduler: Removed scheduled task "), std::string::npos);
  // Gives a run that had already started time to write its row before the count is taken.
  std::this_thread::sleep_for(1s);
  const auto stopped_at = cron_runs();
  // Any window of 4.5 seconds holds at least two ticks of a two-second schedule, so a job that was
  // still alive would raise the count.
  std::this_thread::sleep_for(4500ms);
  EXPECT_EQ(cron_runs(), stopped_at);

  // On again, then a restart: the stored schedule is loaded and fires again.
  ASSERT_EQ(request("PUT", "/xyz/todos/1/scheduler", every_two).status, 200);
  start_server();
  // Taken once the new server is ready, so rows left by the old process are already in it and
  // growth has to come from a later fire.
  const auto before = cron_runs();
  ASSERT_TRUE(eventually([&] { return cron_runs() > before; }, 10s)) << server_->out();
  const auto restarted = server_->out();
  pos = 0;
  // The stored schedule is loaded first, while the scheduler still reports `inited: false`; then
  // come the start, the banner and the first fire. The upsert on the running server above reported
  // `true`.
  for (const std::string line :
       {"INFO zub::scheduler: Loading scheduled task for todo 1 with cron: */2 * * * * *",
        "INFO zub::scheduler: Scheduler inited: false", "INFO zub::scheduler: Scheduler started",
        "INFO zub:   Zubora (zub)", "Scheduled execution triggered for todo 1"}) {
    auto found = restarted.find(line, pos);
    ASSERT_NE(found, std::string::npos) << line << "\n" << restarted;
    pos = found;
  }
}

class BackupProcessTest : public ServerHome {};

TEST_F(BackupProcessTest, AutomaticBackupKeepsTheConfiguredNumberOfIntactCopies) {
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the server starts.
  std::ofstream(home_ / ".zub" / "config.yaml") << "auto_backup_enabled: true\n"
                                                   "auto_backup_cron: \"*/2 * * * * *\"\n"
                                                   "auto_backup_max_files: 2\n";
  start_server();
  EXPECT_NE(server_->out().find("INFO zub: Auto database backup enabled, cron: */2 * * * * *"), std::string::npos)
      << server_->out();

  const fs::path backups = home_ / ".zub" / "backups";
  // One such line stands for one finished backup, so counting this prefix in the log counts the
  // runs.
  const std::string done = "INFO zub::backup: Auto backup: " + backups.string() + "/zub-backup-";
  std::vector<std::string> files;
  // Listed between two runs: a run logs its line after its retention.
  ASSERT_TRUE(eventually(
      [&] {
        const auto runs = occurrences(server_->out(), done);
        // With a limit of two files, the third run is the first that has to delete one.
        if (runs < 3) return false;
        // The lambda may be called many times; names from an earlier try must not pile up.
        files.clear();
        for (const auto& name : backup_test::names_in(backups)) {
          if (name.ends_with(".db")) files.push_back(name);
        }
        // If a run finished during the listing, the count has moved, say from 3 to 4, and the
        // listing is thrown away and tried again.
        return occurrences(server_->out(), done) == runs;
      },
      15s))
      << server_->out();
  ASSERT_EQ(files.size(), 2u) << ::testing::PrintToString(files);
  for (const auto& name : files) {
    EXPECT_TRUE(std::regex_match(name, std::regex(R"(zub-backup-\d{8}-\d{6}\.db)"))) << name;
    EXPECT_TRUE(backup_test::check_copy(backups / name).starts_with("ok ")) << name;
    // Read and write for the owner, nothing for anyone else.
    EXPECT_EQ(backup_test::mode_of(backups / name), 0600u) << name;
  }
}

// The export with its time line taken out.
std::string without_time(const std::string& doc) {
  // The match takes the newline before the line and leaves the one after it, so "a\ncreated_at:
  // x\nb" becomes "a\nb". Indented created_at lines do not match and stay in the comparison.
  return std::regex_replace(doc, std::regex("\ncreated_at: [^\n]*"), "");
}

TEST_F(BackupProcessTest, YamlDocumentRoundTripsThroughExportImportAndMerge) {
  {
    auto db = std::move(db::Database::open(db_file().string())).value();
    const auto work = db::create_tag(*db, "work", "#f00").value();
    const auto home = db::create_tag(*db, "home", "").value();
    // A line break and quotes inside the prompt make the YAML writer and reader prove their
    // escaping.
    const auto first = db::create_todo(*db, "first", "line one\nline two: \"quoted\"").value();
    ASSERT_TRUE(db::update_todo_full(*db, first, "first", "line one\nline two: \"quoted\"", TodoStatus::completed,
                                     "codex", true, "0 0 9 * * *", "/work/space", true));
    ASSERT_TRUE(db::add_todo_tag(*db, first, home));
    ASSERT_TRUE(db::add_todo_tag(*db, first, work));
    // Left unquoted in YAML, these two texts would read back as a boolean and a null instead of
    // strings.
    const auto second = db::create_todo(*db, "true", "null").value();
    ASSERT_TRUE(db::add_todo_tag(*db, second, work));
    const auto gone = db::create_todo(*db, "gone", "deleted").value();
    ASSERT_TRUE(db::delete_todo(*db, gone));
  }
  start_server();
  auto original = request("GET", "/xyz/backup/export", {}, {});
  ASSERT_EQ(original.status, 200) << original.body;
  EXPECT_EQ(original.header("Content-Type").value_or(""), "application/x-yaml; charset=utf-8");
  EXPECT_EQ(original.body.find("gone"), std::string::npos);

  // Into an empty server, whatever the content type, and out again.
  server_.reset();
  // The error_code overloads do not throw, so a side file that is already gone is no problem.
  std::error_code ec;
  fs::remove(db_file(), ec);
  // The write-ahead log can hold data not yet in the main file, so it has to go along with the
  // database.
  fs::remove(home_ / ".zub" / "data.db-wal", ec);
  fs::remove(home_ / ".zub" / "data.db-shm", ec);
  start_server();
  auto empty = request("GET", "/xyz/backup/export", {}, {});
  // Shows that the old data is really gone, so a matching export further down can come only from
  // the import.
  EXPECT_NE(empty.body.find("todos: []"), std::string::npos) << empty.body;
  auto imported = request("POST", "/xyz/backup/import", original.body, "text/plain");
  EXPECT_EQ(imported.body, handlers_test::text_envelope("Imported 2 todos and 2 tags"));
  auto again = request("GET", "/xyz/backup/export", {}, {});
  EXPECT_EQ(without_time(again.body), without_time(original.body));

  // A refused import changes nothing.
  const std::string duplicate_tags =
      std::regex_replace(original.body, std::regex("name: \"?home\"?"), "name: \"work\"");
  // Makes sure the pattern hit something; otherwise the unchanged, valid document would be sent
  // and the refusal would test nothing.
  ASSERT_NE(duplicate_tags, original.body);
  auto refused = request("POST", "/xyz/backup/import", duplicate_tags, {});
  EXPECT_EQ(refused.status, 500);
  EXPECT_TRUE(refused.body.starts_with(R"({"code":50001,"data":null,"message":"Import failed, data unchanged: )"))
      << refused.body;
  EXPECT_EQ(without_time(request("GET", "/xyz/backup/export", {}, {}).body), without_time(original.body));

  // The same entries merged as JSON overwrite the todos with what they hold already.
  const std::string merge =
      R"({"tags":[{"name":"work","color":"#f00"},{"name":"home","color":""}],"todos":[)"
      R"({"title":"first","prompt":"line one\nline two: \"quoted\"","status":"completed","executor":"codex",)"
      R"("scheduler_enabled":true,"scheduler_config":"0 0 9 * * *","tag_names":["work","home"],)"
      R"("workspace":"/work/space","worktree":"/work/space"},)"
      R"({"title":"true","prompt":"null","status":"pending","executor":"claudecode","scheduler_enabled":false,)"
      R"("scheduler_config":null,"tag_names":["work"],"workspace":null,"worktree":null}]})";
  auto merged = request("POST", "/xyz/backup/merge", merge);
  EXPECT_EQ(merged.body, handlers_test::text_envelope("新建 0 项，覆盖 2 项"));
  EXPECT_EQ(without_time(request("GET", "/xyz/backup/export", {}, {}).body), without_time(original.body));
  // Unlike the import, which took text/plain above, the merge insists on a JSON content type.
  EXPECT_EQ(request("POST", "/xyz/backup/merge", merge, "text/plain").status, 415);

  // One byte more than 10 MiB, which must be refused for its size.
  auto oversized = request("POST", "/xyz/backup/import", std::string(10 * 1024 * 1024 + 1, 'x'), {});
  EXPECT_EQ(oversized.status, 413);
}

}  // namespace zub::sched_backup_process_test
