/*
 * Checks the two file readers against real files in a temporary folder. read_whole_file returns a
 * file's bytes up to a limit, or an errno value. read_regular_file reports a status instead, and
 * refuses anything that is not a regular file or exceeds its bound.
 */
#include "common/file_read.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace zub {
namespace {

TEST(FileRead, WholeFileOrItsFirstBytes) {
  test::TempDir dir;
  // Larger than one read, so the loop has to go round.
  std::string big(200'000, 'x');
  // The odd byte has index 123456, so the limit of 123457 ends exactly on it and a cut one byte
  // short would show.
  big[123'456] = 'y';
  test::write_file(dir.path / "big", big);
  test::write_file(dir.path / "empty", "");

  struct Case {
    const char* name;
    std::size_t limit;
    std::string want;
  };
  const Case cases[] = {
      {"big", kNoReadLimit, big},
      {"big", 123'457, big.substr(0, 123'457)},
      {"big", 0, ""},
      {"empty", kNoReadLimit, ""},
  };
  for (const auto& c : cases) {
    auto got = read_whole_file(dir.path / c.name, c.limit);
    ASSERT_TRUE(got) << c.name << " " << c.limit;
    EXPECT_EQ(*got, c.want) << c.name << " " << c.limit;
  }
}

TEST(FileRead, GivesTheErrorNumberOfAFailedOpenOrRead) {
  test::TempDir dir;
  auto missing = read_whole_file(dir.path / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), ENOENT);
  // Linux lets a folder be opened for reading and fails the read itself, so this reaches a
  // different failure than the missing file.
  auto folder = read_whole_file(dir.path);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), EISDIR);
}

TEST(FileRead, RegularFileOnlyAndWithinItsBound) {
  test::TempDir dir;
  test::write_file(dir.path / "ten", "0123456789");
  // Nothing writes to this pipe, so an ordinary blocking open for reading would hang the test.
  ASSERT_EQ(::mkfifo((dir.path / "fifo").c_str(), 0600), 0);

  struct Case {
    const char* name;
    std::uint64_t bound;
    RegularFileStatus status;
    std::string bytes;
    int error;
  };
  // The bound is inclusive: ten bytes pass with 10 and fail with 9. A refused file gives no
  // partial bytes, and the error number stays 0 unless the status is failed.
  const Case cases[] = {
      {"ten", 10, RegularFileStatus::ok, "0123456789", 0}, {"ten", 9, RegularFileStatus::too_large, "", 0},
      {"fifo", 10, RegularFileStatus::not_regular, "", 0},  // neither blocks nor is read
      {".", 10, RegularFileStatus::not_regular, "", 0},    {"missing", 10, RegularFileStatus::failed, "", ENOENT},
  };
  for (const auto& c : cases) {
    RegularFileRead got = read_regular_file(dir.path / c.name, c.bound);
    EXPECT_EQ(got.status, c.status) << c.name << " " << c.bound;
    EXPECT_EQ(got.bytes, c.bytes) << c.name << " " << c.bound;
    EXPECT_EQ(got.error, c.error) << c.name << " " << c.bound;
  }
}

}  // namespace
}  // namespace zub
