// Application secrets at rest: the key file, sealing and opening, and the errors of a wrong or
// damaged key file.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "common/secret_box.hpp"

namespace zub::secret_box_test {

namespace fs = std::filesystem;

class SecretBoxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "zub-secret-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string key_file() const { return (dir_ / ".zub" / "secret.key").string(); }
  void write_key(const std::string& bytes) {
    fs::create_directories(dir_ / ".zub");
    std::ofstream(key_file(), std::ios::binary) << bytes;
  }

  fs::path dir_;
};

TEST_F(SecretBoxTest, KeyFileIsCreatedOnceWithOwnerOnlyModes) {
  auto first = SecretBox::load_or_create(key_file());
  ASSERT_TRUE(first) << first.error();
  struct stat st {};
  ASSERT_EQ(::stat(key_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  ASSERT_EQ(::stat((dir_ / ".zub").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A second load reads the same key: what the first sealed, the second opens.
  auto sealed = first->seal("s3cr3t");
  ASSERT_TRUE(sealed);
  auto second = SecretBox::load_or_create(key_file());
  ASSERT_TRUE(second) << second.error();
  auto opened = second->open(*sealed);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(*opened, "s3cr3t");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / ".zub"), fs::directory_iterator()), 1);
}

TEST_F(SecretBoxTest, SealedFormHidesTheSecretAndUsesAFreshNonce) {
  auto box = SecretBox::load_or_create(key_file());
  ASSERT_TRUE(box);
  for (std::string clear : {std::string(), std::string("a"), std::string("app-secret-0123456789"),
                            std::string(1000, 'x') + "\xE4\xB8\xAD"}) {
    auto a = box->seal(clear);
    auto b = box->seal(clear);
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(SecretBox::is_sealed(*a));
    EXPECT_EQ(a->rfind("enc:v1:", 0), 0u);
    EXPECT_NE(*a, *b);
    if (clear.size() >= 8) {  // a one-letter text turns up in random base64 by chance
      EXPECT_EQ(a->find(clear), std::string::npos);
    }
    auto back = box->open(*a);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, clear);
  }
  // A value stored before sealing existed is read as it is.
  EXPECT_EQ(*box->open("plain-old-secret"), "plain-old-secret");
}

TEST_F(SecretBoxTest, WrongOrDamagedKeyFilesGiveClearErrors) {
  write_key("short");
  auto short_key = SecretBox::load_or_create(key_file());
  ASSERT_FALSE(short_key);
  EXPECT_NE(short_key.error().find(key_file()), std::string::npos) << short_key.error();
  EXPECT_NE(short_key.error().find("exactly 32 bytes"), std::string::npos) << short_key.error();
  std::ifstream in(key_file());
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "short");  // never replaced

  write_key(std::string(33, 'k'));
  EXPECT_FALSE(SecretBox::load_or_create(key_file()));

  // A value sealed under one key does not open under another.
  write_key(std::string(32, 'a'));
  auto a = SecretBox::load_or_create(key_file());
  ASSERT_TRUE(a) << a.error();
  auto sealed = a->seal("secret");
  ASSERT_TRUE(sealed);
  write_key(std::string(32, 'b'));
  auto b = SecretBox::load_or_create(key_file());
  ASSERT_TRUE(b);
  auto wrong = b->open(*sealed);
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().find("cannot be decrypted with the key in " + key_file()), std::string::npos)
      << wrong.error();

  // Damaged sealed values.
  for (std::string bad : {std::string("enc:v1:"), std::string("enc:v1:@@@@"), std::string("enc:v1:AAAA"),
                          sealed->substr(0, sealed->size() - 4) + "AAAA"}) {
    EXPECT_FALSE(a->open(bad)) << bad;
  }
}

TEST(Base64Test, RoundTripsAndRefusesMalformedText) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
      {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {std::string("\xff\x00\x10", 3), "/wAQ"}};
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(base64_encode(bytes), text);
    auto back = base64_decode(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(*back, bytes);
  }
  for (const char* bad : {"Zg=", "Zm9v!", "Z===", "Zg==Zg=="}) EXPECT_FALSE(base64_decode(bad)) << bad;
}

// The keyring loads its box at the first use, keeps it until the key file is set again, and
// keeps no failure: a repaired file is used by the next call.
TEST_F(SecretBoxTest, KeyringLoadsLazilyKeepsNoFailureAndReloadsWhenSetAgain) {
  SecretKeyring unset;
  auto none = unset.get();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "No key file is set for application secrets");

  SecretKeyring keyring(key_file());
  EXPECT_FALSE(fs::exists(key_file()));  // nothing is read or created before the first use
  auto first = keyring.get();
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(fs::exists(key_file()));
  auto sealed = (*first)->seal("s3cr3t");
  ASSERT_TRUE(sealed);

  // A changed file is read only once the key file is set again.
  write_key("junk");
  auto kept = keyring.get();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->get(), first->get());
  keyring.set_key_file(key_file());
  auto damaged = keyring.get();
  ASSERT_FALSE(damaged);
  EXPECT_NE(damaged.error().find("exactly 32 bytes"), std::string::npos) << damaged.error();

  write_key(std::string(32, 'k'));
  auto repaired = keyring.get();
  ASSERT_TRUE(repaired) << repaired.error();
  EXPECT_FALSE((*repaired)->open(*sealed));  // another key
}

}  // namespace zub::secret_box_test
