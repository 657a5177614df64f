/*
 * Checks ZIP reading, ZIP writing and skill export. read_all drains a ZipReader entry by entry:
 * the reader tests feed it archives built by make_zip, the writer test feeds it ZipWriter output
 * after looking at raw header bytes, and the export test turns its result into a map of path to
 * content. The writer test changes the process-wide time zone while it writes.
 */
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>

#include "skills/export.hpp"
#include "skills/zip_reader.hpp"
#include "skills/zip_writer.hpp"
#include "support/skills_fixture.hpp"
#include "zip_fixture.hpp"

namespace zub::skills_test {
namespace {

struct ReadEntry {
  std::string path;
  bool is_dir;
  std::string data;
};

// Every entry of the archive with its data; the error of the first failure.
Expected<std::vector<ReadEntry>, std::string> read_all(const std::string& archive) {
  auto reader = skills::ZipReader::open(archive);
  if (!reader) return unexpected(reader.error());
  std::vector<ReadEntry> out;
  // next() has three outcomes: an error, an empty value at the end of the archive, or an entry,
  // whose data is then read until 0 bytes come back. An error from either call ends the walk, so
  // damage found late in an entry is not lost.
  for (;;) {
    auto e = (*reader)->next();
    if (!e) return unexpected(e.error());
    if (!*e) break;
    ReadEntry r{(*e)->path(), (*e)->is_dir, {}};
    char buf[4096];
    for (;;) {
      auto n = (*reader)->read(buf, sizeof buf);
      if (!n) return unexpected(n.error());
      if (*n == 0) break;
      r.data.append(buf, *n);
    }
    out.push_back(std::move(r));
  }
  return out;
}

TEST(ZipReader, ReadsEveryMethodOfTheFixtures) {
  const std::string text = std::string(3000, 'a') + "tail\n";
  for (std::uint16_t method : {0, 8, 12, 14, 93, 95}) {
    auto all = read_all(make_zip({{"dir/f.txt", text, method}}));
    ASSERT_TRUE(all) << method << ": " << all.error();
    ASSERT_EQ(all->size(), 1u) << method;
    EXPECT_EQ((*all)[0].path, "dir/f.txt") << method;
    EXPECT_EQ((*all)[0].data, text) << method;
  }
}

TEST(ZipReader, ReportsDamage) {
  // The stated CRC is wrong but size and data are real, so the checksum alone can cause the error.
  auto bad_crc = read_all(make_zip({{"f.txt", "hello", 8, std::nullopt, 0x12345678u}}));
  ASSERT_FALSE(bad_crc);
  EXPECT_NE(bad_crc.error().find("CRC"), std::string::npos) << bad_crc.error();
  EXPECT_FALSE(skills::ZipReader::open("not a zip at all"));
}

TEST(ZipReader, CleansPaths) {
  using V = std::vector<std::string>;
  // Parent steps are dropped, not resolved, and the result is a list of parts with no root.
  EXPECT_EQ(skills::clean_archive_path("../../evil.txt"), (V{"evil.txt"}));
  EXPECT_EQ(skills::clean_archive_path("/abs/./x"), (V{"abs", "x"}));
  EXPECT_EQ(skills::clean_archive_path("a\\b.txt"), (V{"a", "b.txt"}));
  EXPECT_EQ(skills::clean_archive_path(std::string("a\0b", 3)), (V{"a"}));
  EXPECT_EQ(skills::clean_archive_path("dir/"), (V{"dir"}));
}

TEST(ZipWriter, WritesDeflateEntriesWithModeAndUtcTime) {
  // A time zone far from UTC must not change the DOS fields.
  const char* old_tz = std::getenv("TZ");
  // The text is copied because setenv may invalidate the pointer from getenv; afterwards old_tz
  // only tells unset from empty.
  const std::string saved = old_tz ? old_tz : "";
  ::setenv("TZ", "Asia/Shanghai", 1);
  ::tzset();

  skills::ZipWriter writer;
  skills::ZipEntryOptions options;
  options.unix_mode = 0644;
  // Shanghai is eight hours ahead, so a conversion to local time would store hour 21 instead of
  // 13.
  options.modified = std::chrono::sys_days{std::chrono::year{2024} / 5 / 1} + std::chrono::hours{13} +
                     std::chrono::minutes{7} + std::chrono::seconds{42};
  ASSERT_TRUE(writer.add_file("s/a.txt", "hello hello hello", options));
  ASSERT_TRUE(writer.add_file("s/ü.txt", "", options));
  auto archive = writer.finish();
  ASSERT_TRUE(archive);

  if (old_tz)
    ::setenv("TZ", saved.c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();

  const std::string& z = *archive;
  auto u16 = [&](std::size_t at) {
    return static_cast<unsigned>(static_cast<unsigned char>(z[at])) |
           (static_cast<unsigned>(static_cast<unsigned char>(z[at + 1])) << 8);
  };
  // Offsets in the local header that opens the archive: signature (4 bytes), version (2) and flags
  // (2) put the method at 8, the time at 10 and the date at 12.
  EXPECT_EQ(u16(8), 8u);                              // method
  // DOS time counts seconds in steps of two, so 42 is stored as 21.
  EXPECT_EQ(u16(10), (13u << 11) | (7u << 5) | 21u);  // 13:07:42
  EXPECT_EQ(u16(12), ((2024u - 1980u) << 9) | (5u << 5) | 1u);

  struct archive* a = archive_read_new();
  // The seekable reader takes entries from the central directory, which holds the Unix mode; the
  // local header has no field for it.
  archive_read_support_format_zip_seekable(a);
  ASSERT_EQ(archive_read_open_memory(a, z.data(), z.size()), ARCHIVE_OK);
  struct archive_entry* e = nullptr;
  ASSERT_EQ(archive_read_next_header(a, &e), ARCHIVE_OK);
  EXPECT_EQ(archive_entry_mode(e), 0100644u);
  archive_read_free(a);

  auto all = read_all(z);
  ASSERT_TRUE(all) << all.error();
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].data, "hello hello hello");
  EXPECT_EQ((*all)[1].path, "s/ü.txt");
}

TEST_F(SkillsHome, ExportNamesEveryFileUnderTheSkillName) {
  const fs::path src = skill(".claude", "group/review", "# Review\n");
  write_file(src / "scripts" / "run.sh", "echo run");
  write_file(src / ".hidden", "h");
  fs::create_directory_symlink(src, src / "scripts" / "loop");  // a loop is walked once

  auto archive = skills::export_skill("claude", "group/review");
  ASSERT_TRUE(archive) << archive.error().message();
  auto all = read_all(*archive);
  ASSERT_TRUE(all) << all.error();
  std::map<std::string, std::string> got;
  for (const auto& e : *all) {
    EXPECT_FALSE(e.is_dir);
    got[e.path] = e.data;
  }
  EXPECT_EQ(got, (std::map<std::string, std::string>{{"group/review/.hidden", "h"},
                                                     {"group/review/SKILL.md", "# Review\n"},
                                                     {"group/review/scripts/run.sh", "echo run"}}));

  write_file(skills_dir(".claude") / "plain", "x");
  auto plain = skills::export_skill("claude", "plain");
  ASSERT_TRUE(plain);
  // A 4-byte signature, four 2-byte fields, two 4-byte fields and a 2-byte comment length make 22.
  // A plain file thus exports as an empty archive, where sync_skill reports an error.
  EXPECT_EQ(plain->size(), 22u);  // the end record alone
  auto none = read_all(*plain);
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->empty());

  auto missing = skills::export_skill("claude", "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().status(), 404);
  // Names that do not end in a folder name of their own would pack the skills folder itself
  // under entry names beginning with "/".
  for (const char* bad_name : {"a/../b", "", ".", "group/", "group/."}) {
    // a/../b gets 400 although no folder a exists, so a bad name takes precedence over the 404 for
    // a missing skill.
    auto bad = skills::export_skill("claude", bad_name);
    ASSERT_FALSE(bad) << bad_name;
    EXPECT_EQ(bad.error().status(), 400) << bad_name;
  }
}

}  // namespace
}  // namespace zub::skills_test
