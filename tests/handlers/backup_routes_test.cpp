// The backup routes through the route table under a temporary home: the database copies with
// their downloads and names from outside, the automatic-backup settings (file and memory), and
// the YAML routes' replies and the plain-text refusals of their body readers.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <regex>

#include "handlers/backup.hpp"
#include "handlers/handler_test_support.hpp"
#include "handlers/routes.hpp"
#include "support/backup_service_support.hpp"
#include "support/in_process_app.hpp"

namespace zub::backup_routes_test {

namespace fs = std::filesystem;
using handlers_test::call;
using handlers_test::data_of;
using handlers_test::error_envelope;
using handlers_test::text_envelope;

// Sends requests straight into the route table, without a socket, and checks both the reply and
// what it left behind in the temporary home. SetUp builds the app over the database of the base
// class, gives it the configuration loaded from that home and then takes its routes. The tests
// share one pattern: establish a known state, run a table of refusals against it, then show that
// the state did not move. Success replies and most refusals are JSON envelopes, while bodies or
// queries that cannot be read are answered in plain text.
class BackupRoutesTest : public backup_test::BackupHome {
 protected:
  void SetUp() override {
    BackupHome::SetUp();
    // The base class must have run first, because it makes the home and the database used here.
    app_.emplace(db);
    // Loaded from the temporary home and put in place before the routes are taken, so that the
    // handlers and the tests look at the same settings in memory.
    app_->state.config = std::make_shared<handlers::SharedConfig>(Config::load());
    router_ = app_->routes();
  }
  void TearDown() override {
    // The reverse of SetUp: the app works over the base's database, so it has to be gone before
    // the base cleans up.
    app_.reset();
    BackupHome::TearDown();
  }

  http::Response get(const std::string& target) { return call(router_, "GET", target, {}, {}); }

  // A request whose body the transport found too large.
  http::Response too_large(const std::string& method, const std::string& target) {
    http::Request req;
    req.method = method;
    req.set_target(target);
    req.headers.add("Content-Type", "application/json");
    // Only this flag tells the handlers about the size. The body itself stays empty, so a 413
    // shows that the flag is looked at before any parsing.
    req.body_state = http::BodyState::too_large;
    return router_.dispatch(req);
  }

  // The bytes of a reply written to a file, checked as a database.
  std::string check_bytes(const std::string& bytes) {
    const auto file = fs::path(home_) / "downloaded.db";
    // The stream is a temporary that closes at the end of this statement, so all bytes are in the
    // file before the check opens it.
    std::ofstream(file, std::ios::binary) << bytes;
    return backup_test::check_copy(file);
  }

  std::optional<test::InProcessApp> app_;  // over the home's database, made by SetUp
  http::Router router_;
};

TEST_F(BackupRoutesTest, CopiesAreListedDownloadedAndDeleted) {
  // Asked before any backup was made: no copies is an empty list and a null last_backup, not an
  // error.
  auto status = get("/xyz/backup/database/status");
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(status.body, R"({"code":0,"data":{"auto_backup_enabled":false,"auto_backup_cron":"0 0 3 * * *",)"
                         R"("auto_backup_max_files":30,"last_backup":null,"files":[]},"message":"ok"})");

  add_todo("one");
  // A plain-text body that is not JSON is accepted, since this route takes nothing from it.
  auto trigger = call(router_, "POST", "/xyz/backup/database/trigger", "ignored", "text/plain");
  ASSERT_EQ(trigger.status, 200) << trigger.body;
  const std::string text = data_of(trigger).get<std::string>();
  const std::string prefix = "备份成功: " + backups().string() + "/";
  ASSERT_TRUE(text.starts_with(prefix)) << text;
  // The name holds the time of the backup and cannot be known ahead, so it is cut out of the
  // reply. The listing, the download and the deletion below all use this same name.
  const std::string name = text.substr(prefix.size());
  EXPECT_TRUE(std::regex_match(name, std::regex(R"(zub-backup-\d{8}-\d{6}\.db)"))) << name;
  // Only the owner may read or write the copy, as it holds the whole database.
  EXPECT_EQ(backup_test::mode_of(backups() / name), 0600u);

  auto listed = data_of(get("/xyz/backup/database/status"));
  ASSERT_EQ(listed["files"].size(), 1u);
  EXPECT_EQ(listed["files"][0]["name"], name);
  // With a single copy, the time of the last backup has to be that copy's own time.
  EXPECT_EQ(listed["last_backup"], listed["files"][0]["created_at"]);

  auto file = get("/xyz/backup/database/file?filename=" + name);
  ASSERT_EQ(file.status, 200) << file.body;
  EXPECT_EQ(file.headers.get("Content-Type").value_or(""), "application/octet-stream");
  EXPECT_EQ(file.headers.get("Content-Disposition").value_or(""), "attachment; filename=\"" + name + "\"");
  EXPECT_EQ(check_bytes(file.body), "ok 1");

  // This download takes no filename and is offered under a different prefix, zub-database instead
  // of zub-backup, so the two kinds can be told apart once saved.
  auto whole = get("/xyz/backup/database/download");
  ASSERT_EQ(whole.status, 200) << whole.body;
  EXPECT_EQ(whole.headers.get("Content-Type").value_or(""), "application/octet-stream");
  EXPECT_TRUE(std::regex_match(std::string(whole.headers.get("Content-Disposition").value_or("")),
                               std::regex(R"(attachment; filename="zub-database-\d{8}-\d{6}\.db")")));
  EXPECT_EQ(check_bytes(whole.body), "ok 1");

  const std::string body = R"({"filename":")" + name + R"("})";
  auto removed = call(router_, "DELETE", "/xyz/backup/database/file", body);
  EXPECT_EQ(removed.body, text_envelope("已删除"));
  EXPECT_FALSE(fs::exists(backups() / name));
  // The same request a second time finds nothing: deleting is not silently repeatable but answers
  // 404.
  auto again = call(router_, "DELETE", "/xyz/backup/database/file", body);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.body, error_envelope(40001, "Not found"));
}

TEST_F(BackupRoutesTest, FileNamesFromOutside) {
  // No backup has run in this test, so the folder is made by hand.
  fs::create_directories(backups());
  std::ofstream(backups() / "notes one.txt") << "kept notes";
  // A link placed in the folder is not followed, and only regular files are read.
  std::ofstream(fs::path(home_) / "secret.txt") << "secret";
  // The target is an ordinary readable file, so the 500 expected for link.db can only come from
  // the refusal to follow the link.
  fs::create_symlink(fs::path(home_) / "secret.txt", backups() / "link.db");
  // Opening a FIFO for reading normally waits for a writer. None ever comes here, so a route that
  // simply opened the file would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo((backups() / "pipe.db").c_str(), 0600), 0);

  struct Case {
    std::string query;
    int status;
    std::string body;
  };
  // Names are judged after decoding: %20 and + both become a space, %2F a slash, %5C a backslash
  // and %00 a NUL. Two dots are refused anywhere, even in a..b.db, which is no path. An empty name
  // passes the check and then means the folder itself, hence "Is a directory". The last two rows
  // fail while the query is read, before there is a name, so their replies are plain text. The
  // numbered system errors are Linux's.
  const std::vector<Case> downloads = {
      {"filename=notes%20one.txt", 200, "kept notes"},
      {"filename=notes+one.txt&other=1", 200, "kept notes"},
      {"filename=a..b.db", 400, error_envelope(40002, "Invalid filename")},
      {"filename=sub%2Fx.db", 400, error_envelope(40002, "Invalid filename")},
      {"filename=%5Cx.db", 400, error_envelope(40002, "Invalid filename")},
      {"filename=x%22y.db", 400, error_envelope(40002, "Invalid filename")},  // would break the header
      {"filename=a%00.db", 400, error_envelope(40002, "Invalid filename")},
      {"filename=absent.db", 404, error_envelope(40001, "Not found")},
      {"filename=link.db", 500,
       error_envelope(50001, "Failed to read backup file: Too many levels of symbolic links (os error 40)")},
      {"filename=pipe.db", 500, error_envelope(50001, "Failed to read backup file: not a regular file")},
      {"filename=", 500, error_envelope(50001, "Failed to read backup file: Is a directory (os error 21)")},
      {"", 400, "Failed to deserialize query string: missing field `filename`"},
      {"filename=a&filename=b", 400, "Failed to deserialize query string: duplicate field `filename`"},
  };
  for (const auto& c : downloads) {
    auto r = get("/xyz/backup/database/file?" + c.query);
    EXPECT_EQ(r.status, c.status) << c.query;
    EXPECT_EQ(r.body, c.body) << c.query;
  }
  // The status lists only what the download serves: not the link, the FIFO or a folder.
  fs::create_directories(backups() / "folder.db");
  // Four bytes, which is the size expected in the listing below.
  std::ofstream(backups() / "real.db") << "copy";
  auto listed = data_of(get("/xyz/backup/database/status"))["files"];
  // The file notes one.txt is still in the folder and can be downloaded, yet it is not listed
  // either, so the listing is narrower than the download.
  ASSERT_EQ(listed.size(), 1u) << listed.dump();
  EXPECT_EQ(listed[0]["name"], "real.db");
  EXPECT_EQ(listed[0]["size"], 4);

  struct DeleteCase {
    std::string body;
    std::string content_type;
    int status;
    std::string reply;
  };
  // The order matters: notes one.txt has to survive the rows with no content type and with the
  // wrong field, since the last row must still find it to delete. That row also shows that an
  // unknown field is ignored.
  const std::vector<DeleteCase> deletes = {
      {R"({"filename":"x..y"})", "application/json", 400, error_envelope(40002, "Invalid filename")},
      {R"({"filename":""})", "application/json", 500,
       error_envelope(50001, "Failed to delete: Is a directory (os error 21)")},
      {R"({"filename":"notes one.txt"})", "", 415, "Expected request with `Content-Type: application/json`"},
      {R"({"name":"notes one.txt"})", "application/json", 422, "..."},
      {R"({"filename":"notes one.txt","extra":1})", "application/json", 200, text_envelope("已删除")},
  };
  for (const auto& c : deletes) {
    auto r = call(router_, "DELETE", "/xyz/backup/database/file", c.body, c.content_type);
    EXPECT_EQ(r.status, c.status) << c.body;
    // Here the three dots are the whole reply and stand for any text with this fixed beginning;
    // the detail after it is left open.
    if (c.reply == "...") {
      EXPECT_TRUE(r.body.starts_with("Failed to deserialize the JSON body into the target type: ")) << r.body;
    } else {
      EXPECT_EQ(r.body, c.reply) << c.body;
    }
  }
  // The row with the empty name aimed at the folder, so this confirms that the error reply was not
  // given after a removal.
  EXPECT_TRUE(fs::is_directory(backups())) << "the folder itself is never removed";
  EXPECT_FALSE(fs::exists(backups() / "notes one.txt"));
}

TEST_F(BackupRoutesTest, AutoSettingsReachTheFileAndTheServersCopy) {
  const std::string target = "/xyz/backup/database/auto";
  // Sets values that differ from the defaults in every field, so that a refusal which fell back to
  // defaults would show up below.
  auto set = call(router_, "PUT", target, R"({"enabled":true,"cron":"0 0 4 * * *","max_files":5})");
  EXPECT_EQ(set.body, text_envelope("自动备份配置已更新"));

  // Compares two sources in turn, the file read afresh and the copy held by the running app. A
  // change that reached only one of them fails, and the label names the request that caused it.
  const auto expect_settings = [&](bool enabled, const std::string& cron, std::uint64_t max, const std::string& label) {
    for (const Config& c : {Config::load(), app_->state.config->read()}) {
      EXPECT_EQ(c.auto_backup_enabled, enabled) << label;
      EXPECT_EQ(c.auto_backup_cron, cron) << label;
      EXPECT_EQ(c.auto_backup_max_files, max) << label;
    }
  };
  expect_settings(true, "0 0 4 * * *", 5, "set");

  struct Case {
    std::string body;
    std::string content_type;
    int status;
    std::string reply;  // ending in "..." compares the beginning
  };
  // An expression needs six fields, seconds first, so the usual five are refused. 30 February is
  // well formed but never comes, which gets its own message. The row with both junk and a count of
  // 0 fixes the order of the checks: the expression is reported, not the count. A missing field is
  // 422, while JSON that breaks off is 400.
  const std::vector<Case> refused = {
      {R"({"enabled":true,"cron":"* * * * *"})", "application/json", 400,
       R"({"code":40002,"data":null,"message":"Invalid cron expression: ...)"},
      {R"({"enabled":true,"cron":"0 0 0 30 2 *"})", "application/json", 400,
       error_envelope(40002, "Cron expression has no future executions")},
      {R"({"enabled":true,"cron":"0 0 5 * * *","max_files":0})", "application/json", 400,
       error_envelope(40002, "保留数量不能为 0")},
      {R"({"enabled":true,"cron":"junk","max_files":0})", "application/json", 400,
       R"({"code":40002,"data":null,"message":"Invalid cron expression: ...)"},
      {R"({"enabled":true})", "application/json", 422,
       "Failed to deserialize the JSON body into the target type: missing field `cron`..."},
      {R"({"enabled":true,"cron":"0 0 5 * * *"})", "", 415, "Expected request with `Content-Type: application/json`"},
      {R"({"enabled":true,)", "application/json", 400, "Failed to parse the request body as JSON..."},
  };
  for (const auto& c : refused) {
    auto r = call(router_, "PUT", target, c.body, c.content_type);
    EXPECT_EQ(r.status, c.status) << c.body;
    if (c.reply.ends_with("...")) {
      // Cuts off the three dots and compares the rest as a prefix, so wording that comes from a
      // parser is not pinned.
      EXPECT_TRUE(r.body.starts_with(c.reply.substr(0, c.reply.size() - 3))) << r.body;
    } else {
      EXPECT_EQ(r.body, c.reply) << c.body;
    }
    // Checked after each row rather than once at the end, so a refusal that stored something is
    // named by its own body.
    expect_settings(true, "0 0 4 * * *", 5, c.body);
  }
  // Kept out of the table, because the case needs the transport's flag and not a body.
  EXPECT_EQ(too_large("PUT", target).status, 413);

  // Switched off, the text is not looked at; an absent count keeps the stored one.
  auto off = call(router_, "PUT", target, R"({"enabled":false,"cron":"junk","max_files":null})");
  EXPECT_EQ(off.body, text_envelope("自动备份配置已更新"));
  // The unchecked text is stored as sent, and 5 is still the count from the first change, as null
  // means absent.
  expect_settings(false, "junk", 5, "off");
}

TEST_F(BackupRoutesTest, YamlRoutesAnswerDocumentsAndRefusals) {
  add_todo("exported");
  // Kept for two later uses: as the state that the refusals must not alter, and as the body of the
  // import.
  auto exported = get("/xyz/backup/export");
  ASSERT_EQ(exported.status, 200) << exported.body;
  EXPECT_EQ(exported.headers.get("Content-Type").value_or(""), "application/x-yaml; charset=utf-8");
  // Without this header the reply is not marked as an attachment, unlike the database downloads.
  EXPECT_FALSE(exported.headers.has("Content-Disposition"));
  EXPECT_TRUE(exported.body.starts_with("version:")) << exported.body;
  EXPECT_NE(exported.body.find("exported"), std::string::npos);

  struct Case {
    std::string target;
    std::string body;
    std::string content_type;
    int status;
    std::string reply;  // ending in "..." compares the beginning
  };
  // Each route has its own way to read a body. The two JSON routes want the content type first
  // (415), then well-formed JSON (400), then the right shape (422). The import takes raw bytes, so
  // it has to check for UTF-8 itself and reports broken YAML in an envelope, even when the request
  // claims to be JSON. Empty lists are well formed and are refused later, by the routes' own
  // rules, with code 40002.
  const std::vector<Case> cases = {
      {"/xyz/backup/export-selected", R"({"todo_ids":[]})", "application/json", 400,
       error_envelope(40002, "No todo IDs provided")},
      {"/xyz/backup/export-selected", R"({"todo_ids":[9999]})", "application/json", 400,
       error_envelope(40002, "No todos found for given IDs")},
      {"/xyz/backup/export-selected", R"({"todo_ids":[1]})", "text/plain", 415,
       "Expected request with `Content-Type: application/json`"},
      {"/xyz/backup/export-selected", R"({"todo_ids":["1"]})", "application/json", 422,
       "Failed to deserialize the JSON body into the target type: todo_ids[0]..."},
      {"/xyz/backup/export-selected", R"({"todo_ids":[1)", "application/json", 400,
       "Failed to parse the request body as JSON..."},
      {"/xyz/backup/import", "\xff", "", 400, error_envelope(40002, "Invalid UTF-8 in request body")},
      {"/xyz/backup/import", "version: \"1.0\"\ncreated_at: \"x\"\ntags: []\ntodos: []\n", "", 400,
       error_envelope(40002, "Backup contains no todos")},
      {"/xyz/backup/import", "version: [", "application/json", 400,
       R"({"code":40002,"data":null,"message":"Invalid YAML: ...)"},
      {"/xyz/backup/merge", R"({"tags":[],"todos":[]})", "application/json", 400,
       error_envelope(40002, "No todos to merge")},
      {"/xyz/backup/merge", R"({"tags":[],"todos":[]})", "text/plain", 415,
       "Expected request with `Content-Type: application/json`"},
      {"/xyz/backup/merge", R"({"todos":[]})", "application/json", 422,
       "Failed to deserialize the JSON body into the target type: missing field `tags`..."},
      {"/xyz/backup/merge", R"({"tags":[],"todos":[)", "application/json", 400,
       "Failed to parse the request body as JSON..."},
  };
  for (const auto& c : cases) {
    auto r = call(router_, "POST", c.target, c.body, c.content_type);
    EXPECT_EQ(r.status, c.status) << c.target << " " << c.body << " " << r.body;
    if (c.reply.ends_with("...")) {
      EXPECT_TRUE(r.body.starts_with(c.reply.substr(0, c.reply.size() - 3))) << r.body;
    } else {
      EXPECT_EQ(r.body, c.reply) << c.target << " " << c.body;
    }
  }
  for (const char* target : {"/xyz/backup/export-selected", "/xyz/backup/import", "/xyz/backup/merge"}) {
    EXPECT_EQ(too_large("POST", target).status, 413) << target;
  }
  // Two exports differ in the time they were made, so that line is removed before comparing. The
  // pattern needs the key directly after a line break, so indented created_at keys of inner
  // entries stay in the comparison.
  const auto without_time = [](const std::string& doc) {
    return std::regex_replace(doc, std::regex("\ncreated_at: [^\n]*"), "");
  };
  EXPECT_EQ(without_time(get("/xyz/backup/export").body), without_time(exported.body))
      << "nothing refused changed anything";

  // The import takes any content type, also none; the merge adds and then overwrites.
  auto imported = call(router_, "POST", "/xyz/backup/import", exported.body, "");
  EXPECT_EQ(imported.body, text_envelope("Imported 1 todos and 0 tags"));
  const std::string merge =
      R"({"tags":[{"name":"m","color":"#000"}],"todos":[{"title":"mt","prompt":"mp","status":"pending",)"
      R"("scheduler_enabled":false,"tag_names":["m"]}]})";
  EXPECT_EQ(call(router_, "POST", "/xyz/backup/merge", merge).body, text_envelope("新建 1 项，覆盖 0 项"));
  EXPECT_EQ(call(router_, "POST", "/xyz/backup/merge", merge).body, text_envelope("新建 0 项，覆盖 1 项"));
}

}  // namespace zub::backup_routes_test
