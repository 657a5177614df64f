/*
 * Checks the JSON side of the configuration: the form sent out, the decoding of a change request,
 * and its application to a record. A request holds only the fields that were given, and an absent
 * field or a null means no change. Applying changes the record and expands its paths first and
 * saves afterwards, so a failed save leaves the new values in memory.
 */
#include <gtest/gtest.h>

#include "config/config_update.hpp"
#include "support/home_fixture.hpp"

namespace zub::config_test {

using ConfigUpdate = HomeTest;

TEST_F(ConfigUpdate, JsonFormHasTenKeysAndNoExecutors) {
  Config c = loaded_defaults();
  // Set to a value that would be noticed, to show that executors are left out of the JSON rather
  // than written only when changed.
  c.executors.codex = "/somewhere/codex";
  EXPECT_EQ(json::encode(c),
            R"({"port":8088,"host":"127.0.0.1","db_path":")" + home_ +
                R"(/.zub/data.db","log_level":"INFO","auto_backup_enabled":false,"auto_backup_cron":"0 0 3 * * *",)"
                R"("auto_backup_max_files":30,"slash_command_rules":[],"default_response_todo_id":null,)"
                R"("history_message_max_age_secs":600})");
  c.slash_command_rules = {{"/go", 3, true}};
  c.default_response_todo_id = -1;
  std::string text = json::encode(c);
  EXPECT_NE(text.find(R"("slash_command_rules":[{"slash_command":"/go","todo_id":3,"enabled":true}],)"
                      R"("default_response_todo_id":-1,)"),
            std::string::npos)
      << text;
}

TEST_F(ConfigUpdate, DecodesWithFieldPaths) {
  struct Case {
    std::string body;
    std::string error;
  };
  // Columns count from 1 and mostly mark the last byte read, unlike the YAML errors, which mark
  // the start: 65536 in {"port":65536} fills columns 9 to 13 and is reported at 13. A duplicate
  // key is reported at its closing quote, column 16. The path before the message names the field
  // and, inside the rules, the index.
  const Case cases[] = {
      {R"({"port":65536})", "port: invalid value: integer `65536`, expected u16 at line 1 column 13"},
      {R"({"port":"80"})", "port: invalid type: string \"80\", expected u16 at line 1 column 12"},
      {R"({"port":1,"port":2})", "duplicate field `port` at line 1 column 16"},
      {R"({"history_message_max_age_secs":-1})",
       "history_message_max_age_secs: invalid value: integer `-1`, expected u64 at line 1 column 34"},
      {R"({"host":5})", "host: invalid type: integer `5`, expected a string at line 1 column 9"},
      {R"({"slash_command_rules":{}})",
       "slash_command_rules: invalid type: map, expected a sequence at line 1 column 23"},
      {R"({"slash_command_rules":[{"slash_command":"/a","todo_id":1}]})",
       "slash_command_rules[0]: missing field `enabled` at line 1 column 58"},
      {R"({"slash_command_rules":[{"enabled":true}]})",
       "slash_command_rules[0]: missing field `slash_command` at line 1 column 40"},
      {R"({"slash_command_rules":[{"slash_command":"/a","todo_id":"1","enabled":true}]})",
       "slash_command_rules[0].todo_id: invalid type: string \"1\", expected i64 at line 1 column 59"},
      {R"({"slash_command_rules":[{"slash_command":"/a","todo_id":1,"enabled":null}]})",
       "slash_command_rules[0].enabled: invalid type: null, expected a boolean at line 1 column 72"},
      {R"({"slash_command_rules":[["/a",1]]})",
       "slash_command_rules[0]: invalid length 2, expected struct SlashCommandRule with 3 elements at line 1 column "
       "32"},
      {R"([null,null,null,null,null,null])",
       "invalid length 6, expected struct UpdateConfigRequest with 7 elements at line 1 column 31"},
      {R"(5)", "invalid type: integer `5`, expected struct UpdateConfigRequest at line 1 column 1"},
  };
  for (const auto& c : cases) {
    auto r = json::decode<UpdateConfigRequest>(c.body);
    ASSERT_FALSE(r.has_value()) << c.body;
    EXPECT_EQ(r.error().to_string(), c.error) << c.body;
  }

  // The request has no executors or auto_backup_enabled field, so both are skipped, and the null
  // port stays unset. The rule is given as an array, its three values in field order.
  auto ok = json::decode<UpdateConfigRequest>(
      R"({"executors":{"codex":"x"},"auto_backup_enabled":true,"port":null,"slash_command_rules":[["/a",-2,false]],)"
      R"("default_response_todo_id":-9223372036854775808})");
  ASSERT_TRUE(ok.has_value()) << ok.error().to_string();
  UpdateConfigRequest expected;
  expected.slash_command_rules = std::vector<SlashCommandRule>{{"/a", -2, false}};
  expected.default_response_todo_id = INT64_MIN;
  EXPECT_EQ(*ok, expected);
  // The request itself may be an array too, but it must have all seven elements, with null for no
  // change. Port is first and the rules are fifth; 0 and [] count as given values.
  auto arr = json::decode<UpdateConfigRequest>(R"([0,null,null,null,[],null,null])");
  ASSERT_TRUE(arr.has_value());
  EXPECT_EQ(arr->port, 0);
  EXPECT_EQ(arr->slash_command_rules, std::vector<SlashCommandRule>{});
}

TEST_F(ConfigUpdate, AppliesPresentFieldsNormalisesAndSaves) {
  Config c = loaded_defaults();
  c.slash_command_rules = {{"/a", 1, true}};
  c.default_response_todo_id = 5;
  // Not a field of the request, so its value must come through every update below.
  c.auto_backup_enabled = true;

  // Nothing present: unchanged, still saved.
  ASSERT_TRUE(apply_config_update(c, UpdateConfigRequest{}).has_value());
  Config unchanged = loaded_defaults();
  unchanged.slash_command_rules = {{"/a", 1, true}};
  unchanged.default_response_todo_id = 5;
  unchanged.auto_backup_enabled = true;
  EXPECT_EQ(c, unchanged);
  // No file was saved before this point, so finding the line proves that an update without any
  // field still writes the file.
  EXPECT_NE(read_text(config_file()).find("auto_backup_enabled: true\n"), std::string::npos);

  // The two nulls change nothing: the rule and the id 5 set above stay. The relative db_path is
  // expanded under the home folder before the save.
  auto request = json::decode<UpdateConfigRequest>(
      R"({"port":9090,"db_path":"./data/my.db","default_response_todo_id":null,"slash_command_rules":null})");
  ASSERT_TRUE(request.has_value());
  ASSERT_TRUE(apply_config_update(c, *request).has_value());
  Config expected = unchanged;
  expected.port = 9090;
  expected.db_path = home_ + "/data/my.db";
  EXPECT_EQ(c, expected);
  auto [reloaded, err] = load_capturing();
  EXPECT_EQ(reloaded, expected);

  auto clear = json::decode<UpdateConfigRequest>(
      R"({"slash_command_rules":[],"host":"","log_level":"loud","history_message_max_age_secs":0,"db_path":"~"})");
  ASSERT_TRUE(clear.has_value());
  // apply_to changes the record without saving it, and still expands the path: "~" becomes the
  // home folder with a slash. An empty list does clear the rules, where null kept them, and empty
  // text and 0 are taken as given.
  clear->apply_to(c);
  EXPECT_TRUE(c.slash_command_rules.empty());
  EXPECT_EQ(c.host, "");
  EXPECT_EQ(c.log_level, "loud");
  EXPECT_EQ(c.history_message_max_age_secs, 0u);
  EXPECT_EQ(c.db_path, home_ + "/");
  EXPECT_EQ(c.default_response_todo_id, 5);
}

// A caller that gets this error holds a record that differs from the file on disk. The message
// puts the update's prefix before the one from save.
TEST_F(ConfigUpdate, SaveFailureKeepsTheChangesInMemory) {
  write_text(fs::path(home_) / ".zub", "not a folder");
  Config c = loaded_defaults();
  UpdateConfigRequest request;
  request.port = 1234;
  auto r = apply_config_update(c, request);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Failed to save config: Failed to create config dir: File exists");
  EXPECT_EQ(c.port, 1234);
}

}  // namespace zub::config_test
