// A JSON document read as its text arrives: the same tree as nlohmann's parser gives, whatever
// the pieces the text comes in (one byte at a time included), and the documents it refuses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/json_stream.hpp"

namespace zub::cli_test {

// Reads `text` handed over in pieces of `piece` bytes.
Expected<nlohmann::json, std::string> read_in_pieces(const std::string& text, std::size_t piece) {
  std::size_t at = 0;
  return cli::read_json_stream([&]() -> Expected<std::string_view, std::string> {
    const std::size_t n = std::min(piece, text.size() - at);
    std::string_view out(text.data() + at, n);
    at += n;
    return out;
  });
}

TEST(JsonStream, ReadsWhatNlohmannReadsInAnyPieces) {
  const std::string long_text(3u << 20, 'y');  // a string longer than a block
  const std::vector<std::string> documents = {
      R"({"code":0,"data":{"b":[1,-2,3.5,1e3,18446744073709551615,-9223372036854775808],"a":null},"message":"ok"})",
      R"( [true , false,null, {}, [], "", {"k":{"k":[{}]}}] )",
      R"("esc \" \\ \/ \b \f \n \r \t \u00e9 \ud83d\ude00 é 😀")",
      "\"" + long_text + "\\n" + long_text + "\"",
      "0",
      R"({"a":1,"a":2})",
  };
  for (const auto& doc : documents) {
    const auto expected = nlohmann::json::parse(doc);
    for (std::size_t piece : {std::size_t{1}, std::size_t{5}, std::size_t{1} << 16, doc.size()}) {
      if (piece == 1 && doc.size() > 100000) continue;
      auto tree = read_in_pieces(doc, piece);
      ASSERT_TRUE(tree) << tree.error() << " in " << doc.substr(0, 80);
      EXPECT_TRUE(*tree == expected) << doc.substr(0, 80) << " in pieces of " << piece;
    }
  }
}

TEST(JsonStream, RefusesMalformedDocuments) {
  std::string deep(200, '[');
  deep += std::string(200, ']');
  const std::vector<std::string> documents = {
      "",         "{",  R"({"a" 1})", R"({"a":1,})", "[1,]", R"("\x")", R"("\ud800")", R"("\udc00")", "\"a\x01\"",
      "\"\xff\"", "01", "1.",         "-",           "tru",  "[1] x",   "{} {}",       R"("abc)",     deep,
  };
  for (const auto& doc : documents) {
    auto tree = read_in_pieces(doc, 3);
    EXPECT_FALSE(tree) << doc.substr(0, 40) << " was read";
  }
  // An error of the source comes back as it is.
  auto failed = cli::read_json_stream(
      []() -> Expected<std::string_view, std::string> { return unexpected(std::string("connection reset")); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "connection reset");
}

}  // namespace zub::cli_test
