/*
 * Pins the text form of a backup document and the rules for reading it back, then the JSON form of
 * a merge request. The YAML tests pass BackupData through encode_backup_yaml and
 * decode_backup_yaml, comparing exact text, whole round trips or exact error messages. The helpers
 * unwrap the results: encode() expects success and error_of() expects failure. Many expected
 * errors carry a line and column, so editing an input text can shift the numbers expected for it.
 */
#include <gtest/gtest.h>

#include <string>

#include "models/backup_document.hpp"

namespace zub::backup_document_test {

// Leaves executor, workspace and worktree unset, which the layout test relies on for its null
// lines. The prompt has an inner line break but no final one, which selects the |- block form.
BackupData example_document() {
  BackupData d;
  d.version = std::string(kBackupFormatVersion);
  d.created_at = "2025-03-01T08:00:00.123Z";
  d.tags.push_back({"work", "#1677ff"});
  TodoBackup t;
  t.title = "Daily report";
  t.prompt = "first line\nsecond line";
  t.status = TodoStatus::pending;
  t.scheduler_enabled = true;
  t.scheduler_config = "0 0 9 * * *";
  t.tag_names = {"work"};
  d.todos.push_back(t);
  return d;
}

// ASSERT macros work only in functions returning void, so a failure is recorded with EXPECT and an
// empty string is returned. The caller then carries on with that empty text.
std::string encode(const BackupData& d) {
  auto text = encode_backup_yaml(d);
  EXPECT_TRUE(text.has_value());
  return text ? *text : std::string();
}

// Text that is wrongly accepted fails here and also gives an empty string, so the caller's
// comparison with the expected message fails as well.
std::string error_of(std::string_view text) {
  auto r = decode_backup_yaml(text);
  EXPECT_FALSE(r.has_value()) << text;
  return r ? std::string() : r.error();
}

// A document around one todo given as YAML lines (indented under "- ").
std::string with_todo(std::string_view todo_lines) {
  return "version: '1.0'\ncreated_at: x\ntags: []\ntodos:\n" + std::string(todo_lines);
}

// The whole text is compared, so key order, indentation and quoting are all fixed. The color is
// quoted because a # at the start of a plain value would begin a comment, while the cron text can
// stay plain.
TEST(BackupDocumentYaml, WritesTheDocumentLayout) {
  EXPECT_EQ(encode(example_document()),
            "version: '1.0'\n"
            "created_at: '2025-03-01T08:00:00.123Z'\n"  // a YAML 1.1 reader would take it for a time
            "tags:\n"
            "- name: work\n"
            "  color: '#1677ff'\n"
            "todos:\n"
            "- title: Daily report\n"
            "  prompt: |-\n"
            "    first line\n"
            "    second line\n"
            "  status: pending\n"
            "  executor: null\n"
            "  scheduler_enabled: true\n"
            "  scheduler_config: 0 0 9 * * *\n"
            "  tag_names:\n"
            "  - work\n"
            "  workspace: null\n"
            "  worktree: null\n");
}

TEST(BackupDocumentYaml, EmptyListsAndAbsentValuesKeepEveryKey) {
  BackupData d;
  d.version = "1.0";
  d.created_at = "t";
  TodoBackup t;
  t.title = "x";
  t.status = TodoStatus::cancelled;
  d.todos.push_back(t);
  std::string text = encode(d);
  EXPECT_NE(text.find("tags: []\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  prompt: ''\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  tag_names: []\n"), std::string::npos) << text;
  for (const char* key : {"executor", "scheduler_config", "workspace", "worktree"}) {
    EXPECT_NE(text.find("  " + std::string(key) + ": null\n"), std::string::npos) << key << "\n" << text;
  }
  auto back = decode_backup_yaml(text);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, d);
  // The null must come back as an absent value, not as the text null.
  EXPECT_FALSE(back->todos[0].executor.has_value());
}

TEST(BackupDocumentYaml, TextsComeBackUnchangedWithTheRightStyle) {
  struct Case {
    std::string text;
    std::string written;  // the scalar as it must appear after "title: ", or "" to only round-trip
  };
  // Quotes are expected where a plain scalar could be read as another type, and not otherwise. For
  // example 12:30 is a base-60 number to YAML 1.1, but 12:60 is not, since 60 is no base-60 digit,
  // so it stays plain. A text without a final line break uses |- and one with a single final break
  // uses |. The last case has over a thousand characters and must stay on one line, without
  // folding at its space.
  const Case cases[] = {
      {"1.0", "'1.0'"},
      {"true", "'true'"},
      {"FALSE", "'FALSE'"},
      {"", "''"},
      {"null", "'null'"},
      {"~", "'~'"},
      {"NULL", "'NULL'"},
      {"123", "'123'"},
      {"-5", "'-5'"},
      {"+7", "'+7'"},
      {"0x1F", "'0x1F'"},
      {"0o17", "'0o17'"},
      {"0b101", "'0b101'"},
      {"1e5", "'1e5'"},
      {".5", "'.5'"},
      {".inf", "'.inf'"},
      {"-.Inf", "'-.Inf'"},
      {".NaN", "'.NaN'"},
      {"007", "'007'"},
      {"-012", "'-012'"},
      // Texts that YAML 1.1 readers would turn into booleans, numbers or dates.
      {"yes", "'yes'"},
      {"No", "'No'"},
      {"ON", "'ON'"},
      {"off", "'off'"},
      {"y", "'y'"},
      {"N", "'N'"},
      {"1_000", "'1_000'"},
      {"-1_000.5", "'-1_000.5'"},
      {"0x_ff", "'0x_ff'"},
      {"12:30", "'12:30'"},
      {"1:20:30.5", "'1:20:30.5'"},
      {"1_0.5e+3", "'1_0.5e+3'"},
      {"2024-01-02", "'2024-01-02'"},
      {"2024-1-2T10:00:00Z", "'2024-1-2T10:00:00Z'"},
      {"2024-01-02 10:00:00", "'2024-01-02 10:00:00'"},
      {"=", "'='"},
      {"<<", "'<<'"},
      {"yesterday", "yesterday"},
      {"12:30 lunch", "12:30 lunch"},
      {"12:60", "12:60"},
      {"2024-01-02 standup", "2024-01-02 standup"},
      {"v1.2", "v1.2"},
      {"127.0.0.1", "127.0.0.1"},
      {".", "."},
      {"Daily report", "Daily report"},
      {"中文标题 ünïcode", "中文标题 ünïcode"},
      {"#tag", "'#tag'"},
      {"key: value", "'key: value'"},
      {"- item", "'- item'"},
      {"[x]", "'[x]'"},
      {" leading", "' leading'"},
      {"trailing ", "'trailing '"},
      {"it's", "it's"},
      {"tab\there", ""},
      {"a\nb", "|-\n    a\n    b"},
      {"a\nb\n", "|\n    a\n    b"},
      {"a\n\n", ""},
      {"  indented\nx", ""},
      {"\nleading break", ""},
      {"space before \nbreak", ""},
      {"cr\r\nlf", ""},
      {"line\xE2\x80\xA8separator", ""},
      {"next\xC2\x85line", ""},
      {std::string(500, 'w') + " " + std::string(500, 'x'), std::string(500, 'w') + " " + std::string(500, 'x')},
  };
  for (const auto& c : cases) {
    BackupData d;
    d.version = "v";
    d.created_at = "t";
    TodoBackup t;
    t.title = c.text;
    // The same text goes into required strings, an optional string, a list item and a tag, since
    // each place must bring it back unchanged. In the optional executor, an unquoted null or ~
    // would come back as absent.
    t.prompt = c.text;
    t.executor = c.text;
    t.tag_names = {c.text};
    d.todos.push_back(t);
    d.tags.push_back({c.text, c.text});
    std::string text = encode(d);
    if (!c.written.empty()) {
      // The line break at the end of the searched text makes the scalar end there, so extra
      // characters after the expected form are noticed.
      EXPECT_NE(text.find("- title: " + c.written + "\n"), std::string::npos) << "[" << c.text << "]\n" << text;
    }
    auto back = decode_backup_yaml(text);
    // ASSERT leaves the whole test, so the cases after a text that cannot be read are not run.
    ASSERT_TRUE(back.has_value()) << back.error() << "\n" << text;
    EXPECT_EQ(*back, d) << "[" << c.text << "]\n" << text;
  }
}

TEST(BackupDocumentYaml, WriterFailureIsReported) {
  BackupData d = example_document();
  // The byte 0xFF cannot occur in UTF-8. The writer has to return an error for it, not a partly
  // written document.
  d.todos[0].title = "bad \xff byte";
  auto text = encode_backup_yaml(d);
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error(), "a text is not valid UTF-8");
}

TEST(BackupDocumentYaml, ReadsWhatTheRulesAccept) {
  // Keys may come in any order, unknown ones such as id and extra are skipped, and tags or
  // tag_names without a value mean an empty list. The unquoted version 1.0 and title 42 keep their
  // written text instead of becoming numbers. created_at is taken as it stands, with no check that
  // it is a time.
  auto doc = decode_backup_yaml(
      "id: {nested: [1, {deep: x}]}\n"
      "version: 1.0\n"
      "created_at: not a time\n"
      "tags:\n"
      "todos:\n"
      "- prompt: \"p\"\n"
      "  title: 42\n"
      "  status: in_progress\n"
      "  scheduler_enabled: True\n"
      "  tag_names:\n"
      "  executor: ~\n"
      "  scheduler_config: Null\n"
      "  workspace:\n"
      "  extra: [whatever]\n"
      "- title: ~\n"
      "  prompt: ''\n"
      "  status: 'failed'\n"
      "  scheduler_enabled: FALSE\n"
      "  tag_names: [a, 'b']\n"
      "  executor: codex\n"
      "  worktree: /w\n"
      "  workspace: /w\n");
  ASSERT_TRUE(doc.has_value()) << doc.error();
  EXPECT_EQ(doc->version, "1.0");
  EXPECT_EQ(doc->created_at, "not a time");
  EXPECT_TRUE(doc->tags.empty());
  ASSERT_EQ(doc->todos.size(), 2u);
  const TodoBackup& a = doc->todos[0];
  EXPECT_EQ(a.title, "42");
  EXPECT_EQ(a.prompt, "p");
  EXPECT_EQ(a.status, TodoStatus::in_progress);
  EXPECT_TRUE(a.scheduler_enabled);
  EXPECT_TRUE(a.tag_names.empty());
  EXPECT_FALSE(a.executor || a.scheduler_config || a.workspace || a.worktree);
  const TodoBackup& b = doc->todos[1];
  EXPECT_EQ(b.title, "~");
  EXPECT_EQ(b.prompt, "");
  EXPECT_EQ(b.status, TodoStatus::failed);
  EXPECT_FALSE(b.scheduler_enabled);
  EXPECT_EQ(b.tag_names, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(b.executor, "codex");
  EXPECT_EQ(b.worktree, "/w");
}

TEST(BackupDocumentYaml, RefusesWithPathAndPosition) {
  const std::string good_todo =
      "- title: t\n  prompt: p\n  status: pending\n  scheduler_enabled: false\n  tag_names: []\n";
  struct Case {
    std::string input;
    std::string error;
  };
  const Case cases[] = {
      {"", "missing field `version`"},
      {"version: '1.0'\n", "missing field `created_at`"},
      {"- a\n", "invalid type: sequence, expected struct BackupData"},
      {"null\n", "invalid type: unit value, expected struct BackupData"},
      // A float too large for a double is named as infinite, not read past its text.
      {"7777E77784\n", "invalid type: floating point `inf`, expected struct BackupData"},
      {"-1e999\n", "invalid type: floating point `-inf`, expected struct BackupData"},
      {"version: '1.0'\ncreated_at: x\ntags: []\ntodos: []\n---\nversion: x\n",
       "deserializing from YAML containing more than one document is not supported at line 5 column 1"},
      {with_todo("- title: t\n  prompt: p\n  status: pending\n  scheduler_enabled: false\n"),
       "todos[0]: missing field `tag_names` at line 5 column 3"},
      {with_todo("- status: pending\n  scheduler_enabled: false\n  tag_names: []\n"),
       "todos[0]: missing field `title` at line 5 column 3"},
      {with_todo(good_todo +
                 "- title: t\n  prompt: p\n  status: Pending\n  scheduler_enabled: false\n  tag_names: []\n"),
       "todos[1].status: unknown variant `Pending`, expected one of `pending`, `in_progress`, `running`, "
       "`completed`, `failed`, `cancelled` at line 12 column 11"},
      {with_todo("- title: t\n  prompt: p\n  status: pending\n  scheduler_enabled: yes\n  tag_names: []\n"),
       "todos[0].scheduler_enabled: invalid type: string \"yes\", expected a boolean at line 8 column 22"},
      {with_todo("- title: t\n  prompt: p\n  status: pending\n  scheduler_enabled: 'true'\n  tag_names: []\n"),
       "todos[0].scheduler_enabled: invalid type: string \"true\", expected a boolean at line 8 column 22"},
      {with_todo("- title: t\n  prompt: p\n  status: pending\n  scheduler_enabled:\n  tag_names: []\n"),
       "todos[0].scheduler_enabled: invalid type: unit value, expected a boolean at line 8 column 21"},
      {with_todo("- title: t\n  title: u\n  prompt: p\n"), "todos[0]: duplicate field `title` at line 6 column 3"},
      {with_todo("- title: [t]\n"), "todos[0].title: invalid type: sequence, expected a string at line 5 column 10"},
      {with_todo("- title: t\n  prompt: p\n  status: pending\n  scheduler_enabled: false\n  tag_names: x\n"),
       "todos[0].tag_names: invalid type: string \"x\", expected a sequence at line 9 column 14"},
      {"version: '1.0'\ncreated_at: x\ntags:\n- work\ntodos: []\n",
       "tags[0]: invalid type: string \"work\", expected struct TagBackup at line 4 column 3"},
      {"version: '1.0'\ncreated_at: x\ntags:\n- name: a\ntodos: []\n",
       "tags[0]: missing field `color` at line 4 column 3"},
      {"version: [\n", "did not find expected node content (while parsing a flow node) at line 2 column 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.input), c.error) << c.input;
}

TEST(BackupDocumentYaml, RefusesAnchorsAliasesAndDeepNesting) {
  std::string base = "version: '1.0'\ncreated_at: x\ntags: []\ntodos: []\n";
  EXPECT_EQ(error_of("version: &v '1.0'\ncreated_at: *v\ntags: []\ntodos: []\n"),
            "anchors and aliases are not allowed at line 1 column 10");
  // No anchor called nothing exists, yet the message is the general refusal, so aliases are turned
  // down before being resolved. That holds even under a key that would otherwise be skipped.
  EXPECT_EQ(error_of(base + "extra: *nothing\n"), "anchors and aliases are not allowed at line 5 column 8");
  EXPECT_EQ(error_of(base + "extra: &a [1]\n"), "anchors and aliases are not allowed at line 5 column 8");

  auto nested = [&](int depth) { return base + "extra: " + std::string(depth, '[') + std::string(depth, ']') + "\n"; };
  EXPECT_TRUE(decode_backup_yaml(nested(63)).has_value());  // the document mapping is the first level
  // The mapping uses one level, so 63 lists reach the limit of 64 and the 64th list exceeds it.
  // Its bracket follows the seven characters of the key, colon and space, hence column 7 + 64 =
  // 71.
  EXPECT_EQ(error_of(nested(64)), "nesting deeper than 64 levels is not allowed at line 5 column 71");
  // Only a refusal is asked for here: input far beyond the limit must still end in an ordinary
  // error.
  EXPECT_FALSE(decode_backup_yaml(nested(100000)).has_value());
}

TEST(MergeRequestJson, ReadsObjectsAndArrays) {
  auto r = decode_merge_request(
      R"({"tags":[{"name":"work","color":"#fff"},["home","#000"]],)"
      R"("todos":[{"title":"t","prompt":"","status":"running","executor":null,"scheduler_enabled":true,)"
      R"("tag_names":["work"],"id":5},["u","p","completed","codex",false,"0 * * * * *",[],"/w","/w"]],"x":{}})");
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  ASSERT_EQ(r->tags.size(), 2u);
  EXPECT_EQ(r->tags[1], (TagBackup{"home", "#000"}));
  ASSERT_EQ(r->todos.size(), 2u);
  EXPECT_FALSE(r->todos[0].executor.has_value());
  EXPECT_EQ(r->todos[0].status, TodoStatus::running);
  EXPECT_EQ(r->todos[1].executor, "codex");
  EXPECT_EQ(r->todos[1].worktree, "/w");

  auto arr = decode_merge_request(R"([[],[]])");
  ASSERT_TRUE(arr.has_value());
  EXPECT_TRUE(arr->tags.empty() && arr->todos.empty());
}

TEST(MergeRequestJson, RefusesWithPaths) {
  const std::string todo = R"({"title":"t","prompt":"p","status":"pending","scheduler_enabled":false,"tag_names":[]})";
  struct Case {
    std::string input;
    std::string error;
  };
  const Case cases[] = {
      {R"({"todos":[)" + todo + "]}", "missing field `tags` at line 1 column 98"},
      {R"({"tags":[],"todos":[{"title":"t","prompt":"p","status":"pending","executor":5}]})",
       "todos[0].executor: invalid type: integer `5`, expected a string at line 1 column 77"},
      {R"({"tags":[],"todos":[["t","p","pending",null,false,null,[],null]]})",
       "todos[0]: invalid length 8, expected struct TodoBackup with 9 elements at line 1 column 63"},
      {R"({"tags":[],"todos":[{"title":null}]})",
       "todos[0].title: invalid type: null, expected a string at line 1 column 33"},
      {R"({"tags":[],"todos":[{"title":"t","prompt":"p","status":"Pending"}]})",
       "todos[0].status: unknown variant `Pending`, expected one of `pending`, `in_progress`, `running`, "
       "`completed`, `failed`, `cancelled` at line 1 column 64"},
      {R"({"tags":[],"todos":[5]})",
       "todos[0]: invalid type: integer `5`, expected struct TodoBackup at line 1 column 21"},
      {R"({"tags":["x"],"todos":[]})",
       "tags[0]: invalid type: string \"x\", expected struct TagBackup at line 1 column 12"},
      {R"({"tags":[],"tags":[],"todos":[]})", "duplicate field `tags` at line 1 column 17"},
  };
  for (const auto& c : cases) {
    auto r = decode_merge_request(c.input);
    ASSERT_FALSE(r.has_value()) << c.input;
    EXPECT_EQ(r.error().to_string(), c.error) << c.input;
  }
}

}  // namespace zub::backup_document_test
