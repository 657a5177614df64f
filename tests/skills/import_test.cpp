#include "skills/import.hpp"

#include <gtest/gtest.h>

#include "skills/export.hpp"
#include "skills/skill_name.hpp"
#include "support/skills_fixture.hpp"
#include "zip_fixture.hpp"

namespace zub::skills_test {
namespace {

using skills::import_skill;
using skills::ImportRequest;

class ImportTest : public SkillsHome {
 protected:
  fs::path codex() const { return skills_dir(".codex"); }
  Expected<skills::ImportResult, http::AppError> import(const std::string& archive,
                                                        std::optional<std::string> name = "t", bool flatten = true) {
    return import_skill(ImportRequest{"codex", std::move(name), flatten}, archive);
  }
  static std::string message(const Expected<skills::ImportResult, http::AppError>& r) {
    return r ? r->message : std::to_string(r.error().status()) + " " + r.error().message();
  }
};

TEST_F(ImportTest, ExportImportRoundTrip) {
  const fs::path src = skill(".claude", "group/review", "# Review\n");
  write_file(src / "scripts" / "run.sh", std::string(100000, 'r'));
  write_file(src / "scripts" / "deep" / "data.bin", std::string("\0\1\2\xff", 4));
  write_file(src / ".hidden", "h");
  auto archive = skills::export_skill("claude", "group/review");
  ASSERT_TRUE(archive);

  // Paths kept, into the skills folder itself: the skill comes back under its own name.
  auto kept = import(*archive, "", false);
  ASSERT_TRUE(kept) << message(kept);
  EXPECT_EQ(kept->imported_files, 3);
  EXPECT_EQ(kept->message, "Successfully imported 3 files");
  auto expected = tree(src);
  expected.erase(".hidden");  // hidden files are not extracted
  EXPECT_EQ(tree(codex() / "group" / "review"), expected);

  // Default flatten: every file directly in the target folder.
  auto flat = import(*archive, std::nullopt);
  ASSERT_TRUE(flat) << message(flat);
  EXPECT_EQ(flat->skill_name, "imported-skill");
  EXPECT_EQ(tree(codex() / "imported-skill"),
            (std::map<std::string, std::string>{{"SKILL.md", "# Review\n"},
                                                {"data.bin", std::string("\0\1\2\xff", 4)},
                                                {"run.sh", std::string(100000, 'r')}}));

  // Paths kept under a name: the archive's first part becomes a folder inside it.
  ASSERT_TRUE(import(*archive, "rv", false));
  EXPECT_TRUE(fs::exists(codex() / "rv" / "group" / "review" / "scripts" / "deep" / "data.bin"));
}

TEST_F(ImportTest, EveryCompressionMethod) {
  const std::string text = "line\n" + std::string(5000, 'z');
  for (std::uint16_t method : {0, 8, 12, 14, 93, 95}) {
    const std::string name = "m" + std::to_string(method);
    auto r = import(make_zip({{"x/" + name + ".txt", text, method}}), name);
    ASSERT_TRUE(r) << method << ": " << message(r);
    EXPECT_EQ(read_file(codex() / name / (name + ".txt")), text) << method;
  }
  // Deflate64 is not read: nothing is written.
  auto r = import(make_zip({{"d64.txt", text, 9}}), "d64");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().status(), 500);
  EXPECT_EQ(r.error().message().rfind("Failed to read zip entry: ", 0), 0u) << r.error().message();
  EXPECT_FALSE(fs::exists(codex() / "d64" / "d64.txt"));
}

TEST_F(ImportTest, PerFileLimitAtItsBoundary) {
  const std::string at_limit(skills::kMaxImportFileBytes, '\0');
  auto ok = import(make_zip({{"big.bin", at_limit}}), "ok");
  ASSERT_TRUE(ok) << message(ok);
  EXPECT_EQ(fs::file_size(codex() / "ok" / "big.bin"), skills::kMaxImportFileBytes);

  // One byte more, declared: refused, and nothing of the import stays (the entry before it
  // included).
  auto declared = import(make_zip({{"first.txt", "1"}, {"big.bin", "x", 8, 52'428'801u}}), "declared");
  EXPECT_EQ(message(declared), "400 File too large in archive: big.bin (52428801 bytes)");
  EXPECT_FALSE(fs::exists(codex() / "declared"));

  // A small declared size that inflates past the limit: refused while extracting, file gone.
  auto bomb = import(make_zip({{"bomb.bin", at_limit + std::string(8 << 20, '\0'), 8, 10u}}), "bomb");
  EXPECT_EQ(message(bomb), "400 File exceeds size limit during extraction: bomb.bin (52428801 bytes)");
  EXPECT_FALSE(fs::exists(codex() / "bomb" / "bomb.bin"));

  // A header that understates the size by exactly one byte past the limit: the bytes are
  // counted as they come, so the answer is the size limit, not the reader's size mismatch.
  for (std::uint16_t method : {0, 8}) {
    auto exact = import(make_zip({{"exact.bin", at_limit + "!", method, 10u, std::nullopt, 0100644}}), "exact");
    EXPECT_EQ(message(exact), "400 File exceeds size limit during extraction: exact.bin (52428801 bytes)") << method;
    EXPECT_FALSE(fs::exists(codex() / "exact")) << method;
  }
}

TEST_F(ImportTest, TotalLimitAtItsBoundary) {
  const std::string part(skills::kMaxImportFileBytes, 'a');  // four of them make exactly the total
  auto r = import(make_zip({{"1", part}, {"2", part}, {"3", part}, {"4", part}, {"5", "x"}}));
  EXPECT_EQ(message(r), "400 Total extracted size exceeds limit (209715200 bytes)");
  // All or nothing: the four files written before the limit was passed are gone too.
  EXPECT_FALSE(fs::exists(codex() / "t"));
  EXPECT_EQ(std::distance(fs::directory_iterator(codex()), fs::directory_iterator()), 0);
}

TEST_F(ImportTest, HostileEntries) {
  const fs::path outside = home() / "outside";
  const std::string crc_data(300000, 'c');
  char crc_text[16];
  std::snprintf(crc_text, sizeof crc_text, "0x%lx",
                crc32(0, reinterpret_cast<const Bytef*>(crc_data.data()), static_cast<uInt>(crc_data.size())));
  write_file(outside / "keep.txt", "safe");

  struct Case {
    const char* label;
    std::vector<FixtureEntry> entries;
    bool flatten;
    std::string answer;
    std::vector<std::string> present;  // below the target folder afterwards
    std::vector<std::string> absent;
  };
  const std::vector<Case> cases = {
      {"parent parts are dropped", {{"../../x.txt", "x"}}, false, "Successfully imported 1 files", {"x.txt"}, {}},
      {"absolute names land below the target",
       {{"/abs.txt", "a"}},
       false,
       "Successfully imported 1 files",
       {"abs.txt"},
       {}},
      {"backslashes separate folders", {{"a\\b.txt", "b"}}, false, "Successfully imported 1 files", {"a/b.txt"}, {}},
      {"links are refused",
       {{"link", "/etc/passwd", 0, std::nullopt, std::nullopt, 0120777}},
       true,
       "400 Links are not allowed in archive: link",
       {},
       {"link"}},
      {"control characters are refused", {{"a\x01.txt", "c"}}, true, "400 Invalid path in archive: a\x01.txt", {}, {}},
      {"duplicates: the later wins, both counted",
       {{"d.txt", "one"}, {"sub/d.txt", "two"}},
       true,
       "Successfully imported 2 files",
       {"d.txt"},
       {"sub"}},
      {"folders and hidden files are skipped",
       {{"dir/", ""}, {".env", "s"}, {".git/config", "c"}},
       false,
       "Successfully imported 1 files",
       {".git/config"},
       {".env"}},
      {"bad CRC of a small entry: the files before it are gone too",
       {{"ok.txt", "fine"}, {"crc.txt", "hello", 8, std::nullopt, 1u}},
       true,
       "500 ZIP bad CRC: 0x3610a686 should be 0x1",
       {"old.txt"},
       {"ok.txt", "crc.txt"}},
      {"a link after a good file",
       {{"ok.txt", "fine", 8, std::nullopt, std::nullopt, 0100644},
        {"link", "/etc/passwd", 0, std::nullopt, std::nullopt, 0120777}},
       true,
       "400 Links are not allowed in archive: link",
       {"old.txt"},
       {"ok.txt", "link"}},
      {"bad CRC found later: the partial file is gone",
       {{"crc.txt", crc_data, 0, std::nullopt, 1u}},
       true,
       "500 ZIP bad CRC: " + std::string(crc_text) + " should be 0x1",
       {},
       {"crc.txt"}},
      {"existing link out of the target", {{"evil", "pwned"}}, true, "400 Path escapes target directory: evil", {}, {}},
      {"linked parent folder",
       {{"sub2/x.txt", "pwned"}},
       false,
       "400 Path escapes target directory: sub2/x.txt",
       {},
       {}},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string name = "h" + std::to_string(n++);
    fs::create_directories(codex() / name);
    write_file(codex() / name / "old.txt", "old");
    fs::create_symlink(outside / "keep.txt", codex() / name / "evil");
    fs::create_directory_symlink(outside, codex() / name / "sub2");
    auto r = import(make_zip(c.entries), name, c.flatten);
    const std::string got = message(r);
    EXPECT_EQ(got, c.answer) << c.label;
    for (const auto& p : c.present) EXPECT_TRUE(fs::exists(codex() / name / p)) << c.label << ": " << p;
    for (const auto& p : c.absent) EXPECT_FALSE(fs::exists(codex() / name / p)) << c.label << ": " << p;
    if (std::string(c.label).rfind("duplicates", 0) == 0) {
      EXPECT_EQ(read_file(codex() / name / "d.txt"), "two");
    }
    EXPECT_EQ(read_file(codex() / name / "old.txt"), "old") << c.label;
  }
  // No staging folder stays behind, whatever the outcome.
  for (const auto& e : fs::directory_iterator(codex())) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".")) << e.path();
  }
  EXPECT_EQ(tree(outside), (std::map<std::string, std::string>{{"keep.txt", "safe"}}));
  EXPECT_FALSE(fs::exists(codex() / "x.txt"));
}

TEST_F(ImportTest, BadArchivesAndNames) {
  const std::string good = make_zip({{"f.txt", "f"}});
  auto not_zip = import("hello, this is not an archive");
  ASSERT_FALSE(not_zip);
  EXPECT_EQ(message(not_zip).rfind("400 Invalid zip archive: ", 0), 0u) << message(not_zip);

  auto truncated = import(good.substr(0, good.size() - 10), "trunc");
  ASSERT_FALSE(truncated);
  EXPECT_EQ(truncated.error().status(), 400) << message(truncated);
  EXPECT_FALSE(fs::exists(codex() / "trunc"));

  for (const char* bad : {"/abs", "a..b", "x/../../y"}) {
    auto r = import(good, bad);
    EXPECT_EQ(message(r), "400 " + std::string(skills::kInvalidSkillName)) << bad;
  }
  EXPECT_EQ(tree(codex()).size(), 0u);

  // A target folder that is a link out of the skills folder, or a name that passes through
  // one: refused before anything is created out there.
  fs::create_directories(home() / "elsewhere");
  fs::create_directory_symlink(home() / "elsewhere", codex() / "linked");
  for (const char* through_link : {"linked", "linked/sub", "linked/a/b/c"}) {
    EXPECT_EQ(message(import(good, through_link)), "400 Invalid skill name: would escape skills directory")
        << through_link;
  }
  EXPECT_TRUE(fs::is_empty(home() / "elsewhere"));
  // A link to nothing yet on the way: refused, and nothing made where it points.
  fs::create_directory_symlink(home() / "nowhere", codex() / "dangling");
  for (const char* through_link : {"dangling", "dangling/sub"}) {
    auto r = import(good, through_link);
    ASSERT_FALSE(r) << through_link;
  }
  EXPECT_FALSE(fs::exists(home() / "nowhere"));

  auto unknown = import_skill(ImportRequest{"claude_code", "x", true}, good);
  EXPECT_EQ(message(unknown), "400 Unknown executor: claude_code");

  // The empty name extracts into the skills folder itself.
  auto root = import(good, "");
  ASSERT_TRUE(root) << message(root);
  EXPECT_EQ(read_file(codex() / "f.txt"), "f");
}

}  // namespace
}  // namespace zub::skills_test
