#include "common/make_dirs.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>

#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace zub {
namespace {

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

TEST(MakeDirs, CreatesMissingParentsAndKeepsZubFoldersPrivate) {
  test::TempDir dir;
  mode_t mask = ::umask(022);
  // A ".zub" among the parents is as private as one at the end.
  EXPECT_FALSE(make_dirs(dir.path / "a" / ".zub" / "b" / ".zub"));
  EXPECT_FALSE(make_dirs(dir.path / "a" / ".zub" / "b" / ".zub"));  // there already
  ::umask(mask);
  EXPECT_EQ(mode_of(dir.path / "a"), 0755u);
  EXPECT_EQ(mode_of(dir.path / "a" / ".zub"), 0700u);
  EXPECT_EQ(mode_of(dir.path / "a" / ".zub" / "b"), 0755u);
  EXPECT_EQ(mode_of(dir.path / "a" / ".zub" / "b" / ".zub"), 0700u);
}

TEST(MakeDirs, AFileInTheWayIsAnError) {
  test::TempDir dir;
  test::write_file(dir.path / "file", "x");
  // The file itself, or as a parent: the mkdir of the file's name fails.
  for (const auto& target : {dir.path / "file", dir.path / "file" / "sub"}) {
    EXPECT_EQ(make_dirs(target), std::error_code(EEXIST, std::generic_category())) << target;
  }
}

}  // namespace
}  // namespace zub
