/*
 * Checks the built-in templates and the rows that opening a database makes from them. The first
 * test compares the list with a table of expected values and walks through the layout of each
 * prompt. The second compares the list with the rows of a new database, and the third edits such
 * rows and opens the file again to see which are restored. List order matters throughout: entry i
 * belongs to kList[i] and to the row with id i + 1.
 */
#include <gtest/gtest.h>

#include "db/builtin_templates.hpp"
#include "db/database.hpp"
#include "support/db_test_support.hpp"

namespace zub::db {
namespace builtin_templates_test {

using db_test::RawDb;
using db_test::TempDir;

// Splits at each newline and keeps empty pieces: "a\n\nb" gives "a", "" and "b", and "a\n" ends
// with an empty line. Even an empty text gives one line, so front() can be used on the result.
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    auto nl = text.find('\n', start);
    out.emplace_back(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) return out;
    start = nl + 1;
  }
}

// Holds only the first line of the prompt; the lines after it are checked by their layout.
struct Expected20 {
  const char* title;
  const char* category;
  int sort_order;
  const char* first_line;
};

// In the order of the built-in list, grouped by category, with sort_order starting again at 1 in
// each. A template added to the list needs its entry at the same position here.
const Expected20 kList[] = {
    {"CI 失败总结与建议", "Git/CI", 1, "总结最近一个 CI 窗口中的 CI 失败和不稳定测试；提出首要修复建议。"},
    {"CI 失败分组分析", "Git/CI", 2, "检查 CI 失败；按可能的根因分组，并建议最小修复。"},
    {"打标签前核对", "Git/CI", 3, "打标签前，请核对变更日志、迁移、功能开关和测试。"},
    {"项目动态简报", "Git/CI", 4,
     "查看最新的 remote origin/master 或 origin/main。然后为过去 24 小时 touching <DIRECTORY> 的提交生成执行简报。"},
    {"发布说明草稿", "发布运维", 1, "根据已合并的 PR 起草每周发布说明（如有链接请附上）。"},
    {"变更日志更新", "发布运维", 2, "用本周亮点和关键 PR 链接更新变更日志。"},
    {"Bug 扫描与修复", "代码质量", 1,
     "扫描最近的提交（自上次运行以来，或过去 24 小时内），查找可能的 bug 并提出最小修复方案。"},
    {"性能回归对比", "代码质量", 2, "将最近的更改与基准测试或追踪结果进行比较，并尽早标记回归。"},
    {"依赖版本漂移检测", "代码质量", 3, "检测依赖项和 SDK 的版本漂移，并提出最小对齐方案。"},
    {"过时依赖扫描", "代码质量", 4, "扫描过时依赖；在尽量少改动的前提下提出安全升级建议。"},
    {"性能回归审查", "代码质量", 5, "审查性能回归，并提出收益最大的修复建议。"},
    {"Bug 修复自动化", "代码质量", 6, "检查我过去 24 小时的提交，并提交 $recent-code-bugfix。"},
    {"recent-code-bugfix", "代码质量", 7, "---"},
    {"未测试路径检测", "测试", 1, "找出近期变更中未测试的路径；补充有针对性的测试，并对草稿 PR 使用 $yeet。"},
    {"站会 Git 活动总结", "团队协作", 1, "为站会总结昨天的 git 活动。"},
    {"AGENTS.md 更新", "团队协作", 2, "用新发现的工作流程和命令更新 AGENTS.md。"},
    {"PR 周报总结", "团队协作", 3, "按队友和主题总结上周的 PR；突出风险。"},
    {"Issue 分诊", "团队协作", 4, "分诊新问题；建议负责人、优先级和标签。"},
    {"经典小游戏实现", "探索", 1, "创建一个范围尽可能小的经典小游戏。"},
    {"自动创建 Skills", "探索", 2,
     "扫描过去一天的 ~/.codex/sessions 文件，如果发现某些 skills 有使用问题，更新这些 skills 使其更有用。"},
};

TEST(BuiltinTemplates, ListAndLayout) {
  const auto& list = db::builtin_templates();
  for (std::size_t i = 0; i < list.size(); ++i) {
    const auto& t = list[i];
    const auto& e = kList[i];
    SCOPED_TRACE(e.title);
    EXPECT_EQ(t.title, e.title);
    EXPECT_EQ(t.category, e.category);
    EXPECT_EQ(t.sort_order, e.sort_order);
    auto lines = lines_of(t.prompt);
    EXPECT_EQ(lines.front(), e.first_line);
    EXPECT_NE(t.prompt.back(), '\n');
    EXPECT_EQ(t.prompt.find('\r'), std::string_view::npos);
    // Two templates do not follow the common layout: this one is a single line, the next starts
    // with a block between "---" lines and has numbered steps.
    if (t.title == "Bug 修复自动化") {
      EXPECT_EQ(lines.size(), 1u);
    } else if (t.title == "recent-code-bugfix") {
      std::string_view front =
          "---\nname: recent-code-bugfix\ndescription: Find and fix a bug introduced by the current author "
          "within the last week in the current working directory.\n---\n";
      EXPECT_EQ(t.prompt.substr(0, front.size()), front);
      // The newline in front ties each number to the start of a line, so "1. " inside a sentence
      // does not count.
      for (const char* step : {"\n1. ", "\n2. ", "\n3. ", "\n4. ", "\n5. "})
        EXPECT_NE(t.prompt.find(step), std::string_view::npos) << step;
    } else {
      // First line, an empty line, then sections: a label ending in a full-width colon followed by
      // "- " lines; sections are separated by one empty line.
      ASSERT_GE(lines.size(), 4u);
      bool expect_label = false;
      for (std::size_t k = 1; k < lines.size(); ++k) {
        const std::string& line = lines[k];
        // An empty last line is not taken as a separator: it falls through to the checks below and
        // fails there.
        if (k == 1 || (line.empty() && k + 1 < lines.size())) {
          EXPECT_TRUE(line.empty()) << line;
          expect_label = true;
        } else if (expect_label) {
          // The full-width colon takes three bytes in UTF-8, hence the 3; a size above 3 means
          // that the label has text before it.
          EXPECT_TRUE(line.size() > 3 && line.substr(line.size() - 3) == "：") << line;
          expect_label = false;
        } else {
          // With position 0 rfind looks only at the start of the line, so it works as a prefix
          // test.
          EXPECT_EQ(line.rfind("- ", 0), 0u) << line;
        }
      }
    }
  }
  EXPECT_NE(list[3].prompt.find("\n\n格式与结构：\n"), std::string_view::npos);
  EXPECT_NE(list[3].prompt.find("\n\n内容要求：\n"), std::string_view::npos);
}

TEST(BuiltinTemplates, InsertedInListOrderOnANewDatabase) {
  auto db = Database::open(":memory:");
  ASSERT_TRUE(db);
  auto rows = (*db)->query_rows(
      "SELECT id, title, prompt, category, sort_order, is_system, created_at, updated_at FROM todo_templates "
      "ORDER BY id");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 20u);
  for (std::size_t i = 0; i < 20; ++i) {
    const auto& r = (*rows)[i];
    const auto& t = db::builtin_templates()[i];
    // Ids start at 1 in a new database, so they give the order in which the templates were
    // inserted.
    EXPECT_EQ(*r.get<std::int64_t>("id"), static_cast<std::int64_t>(i + 1));
    EXPECT_EQ(*r.get<std::string>("title"), t.title);
    EXPECT_EQ(*r.get<std::string>("prompt"), t.prompt);
    EXPECT_EQ(*r.get<std::string>("category"), t.category);
    EXPECT_EQ(*r.get<std::int64_t>("sort_order"), t.sort_order);
    EXPECT_EQ(*r.get<std::int64_t>("is_system"), 1);
    auto created = *r.get<std::string>("created_at");
    // 24 characters is the length of a UTC time with milliseconds, such as
    // 2025-01-01T00:00:00.000Z.
    EXPECT_EQ(created.size(), 24u) << created;
    EXPECT_EQ(*r.get<std::string>("updated_at"), created);
  }
}

TEST(BuiltinTemplates, RefreshedOnEveryOpening) {
  TempDir dir;
  std::string path = dir.file("data.db");
  // The first opening fills the table. Its result is not kept; the file alone carries the rows
  // over to the second opening.
  ASSERT_TRUE(Database::open(path));
  std::string before_created, before_updated;
  {
    // The raw connection lives in this block only, so it is gone before the file is opened again.
    RawDb raw(path);
    before_created = raw.one("SELECT created_at FROM todo_templates WHERE id = 2");
    before_updated = raw.one("SELECT updated_at FROM todo_templates WHERE id = 2");
    raw.exec(
        // edited built-in rows get their text back
        "UPDATE todo_templates SET prompt = 'edited', category = 'x', sort_order = 99 WHERE id = 2;"
        // a renamed built-in row no longer matches, so the built-in title comes back as a new row
        "UPDATE todo_templates SET title = 'renamed' WHERE id = 3;"
        // a user's row with a built-in title is never touched
        "INSERT INTO todo_templates (title, prompt, category, is_system) VALUES ('打标签前核对', 'user', 'u', 0);"
        // of two system rows with one title, only the first is refreshed
        "INSERT INTO todo_templates (title, prompt, category, is_system) VALUES ('CI 失败总结与建议', 'second', "
        "'s', 1);");
  }
  ASSERT_TRUE(Database::open(path));
  RawDb raw(path);
  // Id 2 is the second template, index 1 in the list. All three edited columns are back.
  EXPECT_EQ(raw.one("SELECT prompt, category, sort_order FROM todo_templates WHERE id = 2"),
            std::string(db::builtin_templates()[1].prompt) + "|Git/CI|2");
  // A refresh updates the row in place: the creation time stays and only the update time moves.
  EXPECT_EQ(raw.one("SELECT created_at FROM todo_templates WHERE id = 2"), before_created);
  EXPECT_NE(raw.one("SELECT updated_at FROM todo_templates WHERE id = 2"), before_updated);
  EXPECT_EQ(raw.one("SELECT title, is_system FROM todo_templates WHERE id = 3"), "renamed|1");
  // The user's row has the lower id and comes first with its text untouched; the built-in one was
  // inserted again behind it, since the row with id 3 now has another title.
  EXPECT_EQ(raw.rows("SELECT prompt, is_system FROM todo_templates WHERE title = '打标签前核对' ORDER BY id"),
            (std::vector<std::string>{"user|0",
                                      "打标签前，请核对变更日志、迁移、功能开关和测试。\n\n规则：\n- "
                                      "只报告代码库和 CI 上下文能够确认的内容。\n- "
                                      "无法核实的检查项标记为“未知”，不要猜测结果。|1"}));
  // back() is the row with the highest id, the second system row added above, which still has its
  // own prompt.
  EXPECT_EQ(raw.rows("SELECT prompt FROM todo_templates WHERE title = 'CI 失败总结与建议' ORDER BY id").back(),
            "second");
  // 20 built-in rows, 2 added by hand and 1 inserted again for the renamed title.
  EXPECT_EQ(raw.one("SELECT COUNT(*) FROM todo_templates"), "23");
}

}  // namespace builtin_templates_test
}  // namespace zub::db
