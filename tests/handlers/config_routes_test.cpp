// End-to-end tests of GET and PUT "/xyz/config" against the zub executable under a temporary
// HOME: what a change stores in memory and in the file, what it ignores, and a failed save.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "support/http_client.hpp"
#include "support/server_process.hpp"

namespace zub::config_routes_test {

namespace fs = std::filesystem;
using nlohmann::json;

// Runs a real server process for each test and compares up to three views of the settings: the
// reply to a PUT, a later GET and the text of config.yaml in the temporary home. A test may
// prepare that home first; start() then launches the process and makes the client, so requests can
// only follow it. Most replies are compared as whole strings, which also fixes the order of the
// keys.
const test::HeaderList kJson = {{"Content-Type", "application/json"}};

class ConfigRoutesTest : public ::testing::Test {
 protected:
  // Starts the server; a configuration file written before this is the one it loads.
  void start() {
    server_ = std::make_unique<test::LiveServer>(home_.path);
    ASSERT_TRUE(server_->ready()) << server_->out() << server_->err();
    client_ = std::make_unique<test::HttpClient>(server_->port());
  }
  test::HttpResponse get() { return client_->request("GET", "/xyz/config"); }
  test::HttpResponse put(std::string_view body) { return client_->request("PUT", "/xyz/config", kJson, body); }
  fs::path config_file() const { return home_.path / ".zub" / "config.yaml"; }
  std::string file_text() const { return test::read_file(config_file()); }
  std::string home() const { return home_.path.string(); }

  // Declared first and so destroyed last: the client and the server object go before the directory
  // they work in.
  test::TempDir home_;
  std::unique_ptr<test::LiveServer> server_;
  std::unique_ptr<test::HttpClient> client_;
};

// The data is pasted in as finished JSON text, so the caller must pass a valid value.
std::string ok(const std::string& data) { return R"({"code":0,"data":)" + data + R"(,"message":"ok"})"; }

TEST_F(ConfigRoutesTest, ChangeIsSavedAndAnswered) {
  start();
  // The configuration as loaded: the file's port, not the one on the command line.
  const std::string fresh =
      ok(R"({"port":8088,"host":"127.0.0.1","db_path":")" + home() +
         R"(/.zub/data.db","log_level":"INFO","auto_backup_enabled":false,)"
         R"("auto_backup_cron":"0 0 3 * * *","auto_backup_max_files":30,"slash_command_rules":[],)"
         R"("default_response_todo_id":null,"history_message_max_age_secs":600})");
  EXPECT_EQ(get().body, fresh);

  // Mixes fields that are taken with fields that are not. An empty host, an unknown log level and
  // two rules for one command are stored without complaint, and "~/" is replaced by the home
  // directory.
  auto changed = put(R"({"port":9000,"host":"","db_path":"~/other.db","log_level":"LOUD",)"
                     R"("slash_command_rules":[{"slash_command":"/go","todo_id":99,"enabled":true},)"
                     R"({"slash_command":"/go","todo_id":1,"enabled":false}],)"
                     R"("default_response_todo_id":5,"history_message_max_age_secs":0,)"
                     R"("auto_backup_enabled":true,"auto_backup_cron":"x","unknown":[1]})");
  // The automatic-backup fields keep their defaults although the request set two of them, because
  // this route ignores them; they have a route of their own. The unknown field leaves no trace.
  const std::string after = ok(R"({"port":9000,"host":"","db_path":")" + home() +
                               R"(/other.db","log_level":"LOUD","auto_backup_enabled":false,)"
                               R"("auto_backup_cron":"0 0 3 * * *","auto_backup_max_files":30,)"
                               R"("slash_command_rules":[{"slash_command":"/go","todo_id":99,"enabled":true},)"
                               R"({"slash_command":"/go","todo_id":1,"enabled":false}],)"
                               R"("default_response_todo_id":5,"history_message_max_age_secs":0})");
  EXPECT_EQ(changed.status, 200);
  EXPECT_EQ(changed.body, after);
  EXPECT_EQ(get().body, after);
  const auto text = file_text();
  // The file must hold the expanded path and the ignored backup switch as false, just like the
  // reply.
  for (const std::string& line : std::vector<std::string>{
           "port: 9000\n", "db_path: " + home() + "/other.db\n", "log_level: LOUD\n", "default_response_todo_id: 5\n",
           "history_message_max_age_secs: 0\n", "auto_backup_enabled: false\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "in\n" << text;
  }
  // The server keeps the port it was started on.
  EXPECT_EQ(test::http_request(server_->port(), "GET", "/xyz/config").status, 200);

  // null leaves the todo id as it is; an empty list removes every rule.
  auto cleared = json::parse(put(R"({"default_response_todo_id":null,"slash_command_rules":[]})").body);
  EXPECT_EQ(cleared["data"]["default_response_todo_id"], 5);
  EXPECT_EQ(cleared["data"]["slash_command_rules"], json::array());
  EXPECT_NE(file_text().find("slash_command_rules: []\n"), std::string::npos) << file_text();
}

TEST_F(ConfigRoutesTest, RefusedBodiesChangeNothing) {
  start();
  const auto before = get().body;
  const auto file_before = file_text();
  const std::string prefix = "Failed to deserialize the JSON body into the target type: ";
  // The column is where reading stopped. In the first body the number fills columns 9 to 13, and
  // 70000 is above 65535, the largest u16, so column 13 is its last digit. For the missing field
  // it is the closing brace of the rule, 58, and for the duplicate the end of the second key, 32.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"port":70000})", prefix + "port: invalid value: integer `70000`, expected u16 at line 1 column 13"},
      {R"({"history_message_max_age_secs":-1})",
       prefix + "history_message_max_age_secs: invalid value: integer `-1`, expected u64 at line 1 column 34"},
      {R"({"slash_command_rules":[{"slash_command":"/a","todo_id":1}]})",
       prefix + "slash_command_rules[0]: missing field `enabled` at line 1 column 58"},
      {R"({"log_level":"DEBUG","log_level":"INFO"})", prefix + "duplicate field `log_level` at line 1 column 32"},
  };
  for (const auto& [body, message] : cases) {
    auto r = put(body);
    EXPECT_EQ(r.status, 400) << body;
    // Unlike the backup routes, which answer such bodies with 422 and plain text, this one uses
    // 400 and an envelope. dump() adds the quotes around the message.
    EXPECT_EQ(r.body, R"({"code":40002,"data":null,"message":)" + json(message).dump() + "}") << body;
  }
  // The body is valid, so only the missing content type can be the reason for the refusal.
  auto untyped = client_->request("PUT", "/xyz/config", {}, R"({"port":9000})");
  EXPECT_EQ(untyped.status, 400);
  EXPECT_EQ(get().body, before);
  EXPECT_EQ(file_text(), file_before);
}

TEST_F(ConfigRoutesTest, EmptyChangeRewritesTheFileFromMemory) {
  fs::create_directories(home_.path / ".zub");
  // Written before start(), so these are the values the server loads, including a key that it does
  // not keep.
  std::ofstream(config_file()) << "port: 8123\nlog_level: WARN\nexecutors:\n  claude_code: /opt/claude\n";
  start();
  // A change without fields still saves, and the save writes the whole configuration rather than
  // patching the file. That is why the executors key disappears and a default such as 600 appears.
  auto r = put("{}");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(json::parse(r.body)["data"]["port"], 8123);
  EXPECT_EQ(r.body, get().body);
  const auto text = file_text();
  EXPECT_EQ(text.find("executors"), std::string::npos) << "older executor paths are not written back:\n" << text;
  EXPECT_NE(text.find("port: 8123\n"), std::string::npos) << text;
  EXPECT_NE(text.find("log_level: WARN\n"), std::string::npos) << text;
  EXPECT_NE(text.find("history_message_max_age_secs: 600\n"), std::string::npos) << text;
}

TEST_F(ConfigRoutesTest, FailedSaveKeepsTheChangeInMemory) {
  start();
  // A non-empty folder where the file should be: the new file cannot be renamed over it.
  fs::remove(config_file());
  fs::create_directories(config_file() / "keep");
  auto r = put(R"({"log_level":"DEBUG"})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body,
            R"({"code":50001,"data":null,"message":"Failed to save config: Failed to rename config: Is a directory"})");
  // The error concerns only the file: the new level is already in memory and is not rolled back,
  // so the running server and the disk differ from here on.
  EXPECT_EQ(json::parse(get().body)["data"]["log_level"], "DEBUG");
  // The save writes a separate file and renames it into place, so a failed rename has to remove
  // that file again.
  for (const auto& entry : fs::directory_iterator(home_.path / ".zub")) {
    EXPECT_FALSE(entry.path().extension() == ".tmp") << "temporary file left behind: " << entry.path();
  }
}

}  // namespace zub::config_routes_test
