#include "common/file_read.hpp"

#include <gtest/gtest.h>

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
  auto folder = read_whole_file(dir.path);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), EISDIR);
}

}  // namespace
}  // namespace zub
