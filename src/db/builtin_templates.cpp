// The built-in templates and their refresh at every opening of the database.
#include "db/builtin_templates.hpp"

#include "common/time.hpp"
#include "db/database.hpp"
#include "db/entity/todo_templates.hpp"
#include "db/todo_template.hpp"

namespace zub::db {

namespace builtin_templates_impl {

constexpr std::string_view kRecentCodeBugfix =
    "---\n"
    "name: recent-code-bugfix\n"
    "description: Find and fix a bug introduced by the current author within the last week in the current "
    "working directory.\n"
    "---\n"
    "\n"
    "# Recent Code Bugfix\n"
    "\n"
    "## Overview\n"
    "\n"
    "Find one bug that the current author introduced during the last week in the current working directory, fix "
    "it with the smallest safe change, and report the evidence. Work only from what the repository shows; when no "
    "concrete bug turns up, say so instead of inventing one.\n"
    "\n"
    "## Workflow\n"
    "\n"
    "1. Establish the recent-change scope.\n"
    "   - Take the author from `git config user.name` and `git config user.email`; fall back to the environment "
    "(`GIT_AUTHOR_NAME`, `GIT_AUTHOR_EMAIL`) when they are not set.\n"
    "   - List that author's commits of the last week: `git log --since=\"1 week ago\" --author=\"<email>\"`.\n"
    "   - Note the files and functions those commits touched.\n"
    "2. Find a concrete failure tied to those changes.\n"
    "   - Run the tests, build or linters that cover the touched areas, and read the diffs for mistakes.\n"
    "   - Keep only a failure you can reproduce or point to in the code, and connect it to a specific commit.\n"
    "3. Make a minimal fix.\n"
    "   - Change only what the failure needs: no refactoring, no unrelated clean-up.\n"
    "4. Verify with the smallest check.\n"
    "   - Re-run the one test or command that showed the failure, plus the tests next to the change.\n"
    "5. Report.\n"
    "   - Root cause: the commit and the lines that introduced the bug.\n"
    "   - Fix: what changed and why it is enough.\n"
    "   - Verification: the command that was run and its result.";

// Fields are given as title, category, order, prompt. The first two have the same type, so
// swapping them still compiles. The size is written out: a 21st entry fails to compile, while a
// removed one leaves a last element with an empty title that would be seeded like the others. The
// prompt of "Bug 修复自动化" refers to `$recent-code-bugfix`, the title of the entry after it, so the
// two names have to change together.
constexpr std::array<BuiltinTemplate, 20> kTemplates = {{
    {"CI 失败总结与建议", "Git/CI", 1,
     "总结最近一个 CI 窗口中的 CI 失败和不稳定测试；提出首要修复建议。\n"
     "\n"
     "依据规则：\n"
     "- 引用具体的任务名称、测试名称、错误信息或日志片段作为依据。\n"
     "- 不要过度自信地断言根因；证据不足时说明不确定性。\n"
     "- 将已观察到的事实与推测的原因分开列出。"},
    {"CI 失败分组分析", "Git/CI", 2,
     "检查 CI 失败；按可能的根因分组，并建议最小修复。\n"
     "\n"
     "规则：\n"
     "- 每一组都要引用任务、测试、错误信息和日志片段作为证据。\n"
     "- 对不确定的分组或原因明确标注为“疑似”。"},
    {"打标签前核对", "Git/CI", 3,
     "打标签前，请核对变更日志、迁移、功能开关和测试。\n"
     "\n"
     "规则：\n"
     "- 只报告代码库和 CI 上下文能够确认的内容。\n"
     "- 无法核实的检查项标记为“未知”，不要猜测结果。"},
    {"项目动态简报", "Git/CI", 4,
     "查看最新的 remote origin/master 或 origin/main。然后为过去 24 小时 touching <DIRECTORY> 的提交生成执行简报。\n"
     "\n"
     "格式与结构：\n"
     "- 使用富 Markdown 格式：每个工作流一个一级标题，需要时加上斜体副标题和水平分隔线。\n"
     "- 开头的一句话和副标题用英文书写。\n"
     "- 按工作流分组，每组配一段简短的叙述。\n"
     "- 在正文中以内联方式附上相关 PR 的链接。\n"
     "\n"
     "内容要求：\n"
     "- 不要列出提交哈希，也不要单独设置“关键提交”部分。\n"
     "- 范围仅限当前工作目录在过去 24 小时内的提交。\n"
     "- 可以使用 gh 工具获取 PR 的标题、描述、评审和评论。"},
    {"发布说明草稿", "发布运维", 1,
     "根据已合并的 PR 起草每周发布说明（如有链接请附上）。\n"
     "\n"
     "范围与依据：\n"
     "- 只使用本仓库本周的历史记录，不要添加数据无法支持的章节。\n"
     "- 使用 PR 编号和标题。\n"
     "- 没有依据时不要对影响下结论。"},
    {"变更日志更新", "发布运维", 2,
     "用本周亮点和关键 PR 链接更新变更日志。\n"
     "\n"
     "约束：\n"
     "- 只写入有仓库历史记录支持的条目。\n"
     "- 结构保持简短，并沿用变更日志现有的格式。"},
    {"Bug 扫描与修复", "代码质量", 1,
     "扫描最近的提交（自上次运行以来，或过去 24 小时内），查找可能的 bug 并提出最小修复方案。\n"
     "\n"
     "规则：\n"
     "- 只依据仓库中的具体证据：提交哈希、PR、文件路径、差异、失败的测试或 CI 信号。\n"
     "- 不要编造 bug；证据不足时直接说明并跳过。\n"
     "- 给出最小且安全的修复，不做重构，也不做无关的清理。"},
    {"性能回归对比", "代码质量", 2,
     "将最近的更改与基准测试或追踪结果进行比较，并尽早标记回归。\n"
     "\n"
     "规则：\n"
     "- 依靠可度量的信号：基准测试、追踪、耗时数据和火焰图。\n"
     "- 没有测量数据时写明“未找到测量数据”，不要猜测。"},
    {"依赖版本漂移检测", "代码质量", 3,
     "检测依赖项和 SDK 的版本漂移，并提出最小对齐方案。\n"
     "\n"
     "规则：\n"
     "- 引用锁文件和清单文件中的当前版本与目标版本。\n"
     "- 不要猜测版本号。\n"
     "- 目标版本不明确时，给出几个选项并标注为建议。"},
    {"过时依赖扫描", "代码质量", 4,
     "扫描过时依赖；在尽量少改动的前提下提出安全升级建议。\n"
     "\n"
     "规则：\n"
     "- 只提出最小可行的升级集合。\n"
     "- 指出破坏性变更的风险以及需要的迁移步骤。\n"
     "- 在仓库中找到当前版本之前，不要提出任何升级建议。"},
    {"性能回归审查", "代码质量", 5,
     "审查性能回归，并提出收益最大的修复建议。\n"
     "\n"
     "规则：\n"
     "- 有测量数据或追踪结果时，以其作为结论的依据。\n"
     "- 没有时简要说明不确定性，并指出下一步应该测量什么。"},
    {"Bug 修复自动化", "代码质量", 6, "检查我过去 24 小时的提交，并提交 $recent-code-bugfix。"},
    {"recent-code-bugfix", "代码质量", 7, kRecentCodeBugfix},
    {"未测试路径检测", "测试", 1,
     "找出近期变更中未测试的路径；补充有针对性的测试，并对草稿 PR 使用 $yeet。\n"
     "\n"
     "约束：\n"
     "- 只在变更涉及的范围内工作，不做大规模重构。\n"
     "- 编写小而可靠的测试：变更前失败，变更后通过。"},
    {"站会 Git 活动总结", "团队协作", 1,
     "为站会总结昨天的 git 活动。\n"
     "\n"
     "规则：\n"
     "- 每条陈述都要对应具体的提交、PR 或文件。\n"
     "- 不要猜测意图或后续工作。\n"
     "- 内容便于在团队同步时快速浏览。"},
    {"AGENTS.md 更新", "团队协作", 2,
     "用新发现的工作流程和命令更新 AGENTS.md。\n"
     "\n"
     "约束：\n"
     "- 只做小而准确的修改，内容要基于仓库中的实际使用情况。\n"
     "- 不要改动无关的部分和生成的文件。\n"
     "- 不确定时，添加一条简短且带标注的待确认说明，而不是编造内容。"},
    {"PR 周报总结", "团队协作", 3,
     "按队友和主题总结上周的 PR；突出风险。\n"
     "\n"
     "规则：\n"
     "- 尽可能使用 PR 编号和标题。\n"
     "- 只陈述 PR 实际改动的内容，不要猜测其影响。"},
    {"Issue 分诊", "团队协作", 4,
     "分诊新问题；建议负责人、优先级和标签。\n"
     "\n"
     "规则：\n"
     "- 建议要基于问题本身以及仓库上下文（代码所有者、涉及的模块、类似的历史问题）。\n"
     "- 没有明确信号时不要猜测负责人，写“Owner: Unknown”并建议一个团队。"},
    {"经典小游戏实现", "探索", 1,
     "创建一个范围尽可能小的经典小游戏。\n"
     "\n"
     "约束：\n"
     "- 除非必要，不要添加额外功能、样式系统、内容或新的依赖。\n"
     "- 复用仓库已有的工具和模式。"},
    {"自动创建 Skills", "探索", 2,
     "扫描过去一天的 ~/.codex/sessions 文件，如果发现某些 skills 有使用问题，更新这些 skills 使其更有用。\n"
     "\n"
     "规则：\n"
     "- 只处理个人 skills，不要修改仓库中的 skills。\n"
     "- 把经常做但费力的事情沉淀为 skill。\n"
     "- 没有充分理由时不要做任何修改。\n"
     "- 报告所做的每一项修改。"},
}};

}  // namespace builtin_templates_impl

// The size is part of the return type, so adding or removing an entry means changing the 20 here,
// in the header and at the table.
const std::array<BuiltinTemplate, 20>& builtin_templates() { return builtin_templates_impl::kTemplates; }

// Each built-in entry, in list order: a system row with the same title gets the built-in prompt,
// category and order back (even when only updated_at changes); a missing one is inserted. Rows of
// users (is_system = 0) are never matched.
Expected<void, DbError> Database::seed_default_templates() {
  namespace tt = entity::todo_templates;
  // The title is the only link between an entry and its stored row. After a title is changed in
  // the table, the next opening finds no match and inserts a new row, and the row with the old
  // title stays as it was.
  for (const auto& entry : builtin_templates()) {
    // Without the `is_system` filter, a user's own template that happens to have a built-in title
    // would be overwritten below.
    ZUB_ASSIGN_OR_RETURN(auto found, select<tt::Entity>()
                                         .filter(tt::Column::title, Op::eq, std::string(entry.title))
                                         .filter(tt::Column::is_system, Op::eq, true)
                                         .one());
    if (found) {
      tt::ActiveModel am(*found);
      // Edits made to a system row last only until the next opening. For example, a row "依赖版本漂移检测"
      // whose order was changed to 5 gets 3 back, along with its built-in category and prompt.
      am.set<tt::Column::prompt>(std::string(entry.prompt));
      am.set<tt::Column::category>(std::string(entry.category));
      am.set<tt::Column::sort_order>(entry.sort_order);
      // Set without comparing old and new values, so this column tells when the database was last
      // opened, not when the template's text last changed.
      am.set<tt::Column::updated_at>(utc_timestamp());
      // A failure returns at once and skips the remaining entries. `Database::open` then returns
      // the error without committing, so a partly refreshed set is not kept.
      ZUB_TRY(update(am));
    } else {
      // Prompt comes before category here, the reverse of the struct's order, and both are
      // strings, so a mix-up would compile. The row must be stored as a system row: otherwise the
      // lookup above would miss it and each opening would insert another copy.
      ZUB_TRY(create_template(*this, std::string(entry.title), std::string(entry.prompt), std::string(entry.category),
                              entry.sort_order, true));
    }
  }
  return {};
}

}  // namespace zub::db
