/*
 * Checks how web files are looked up and answered, both through an App whose Router holds the web
 * routes and by calling the handlers directly. The lookup and routing tests use a small table from
 * fixture(), with or without index.html, so the fallback to the page and the failure of that
 * fallback can both be reached. get() builds the requests passed to App::handle. HTML bodies are
 * expected as utf8_lossy output, not as the stored bytes.
 */
#include <gtest/gtest.h>

#include "http/app.hpp"
#include "http/web_ui.hpp"

namespace zub::http {
namespace web_ui_test {

// Bytes the fixture table points at; they live for the whole test program.
const std::string kPage = "<!doctype html><title>zub \xFF</title><div id=\"root\"></div>";
const std::string kScript = "console.log(1)";

// The list is not in path order: the vite file stands before the index files, and index.html is
// appended last. The order check on files() therefore passes only if Assets sorts the table
// itself.
Assets fixture(bool with_index = true) {
  std::vector<AssetFile> files = {
      {"assets/vite-DcBtz0py.svg", "<svg/>"},
      {"assets/index-ulhg_bIk.js", kScript},
      {"assets/index-CplKeULV.css", "body{}"},
      {"assets/jetbrains-mono-latin-500-normal-BWZEU5yA.woff2", "w2"},
      {"assets/plain.js", "x"},
      {"assets/logo-1.png", "png"},
      {"assets/data-1.bin", "bin"},
      {"vite.svg", "<svg/>"},
  };
  if (with_index) files.push_back({"index.html", kPage});
  return Assets(std::move(files));
}

Request get(std::string target) {
  Request req;
  req.method = "GET";
  req.set_target(std::move(target));
  return req;
}

TEST(Assets, LookupIsExactAfterBackslashes) {
  Assets a = fixture();
  // Backslashes become slashes before the lookup, but nothing else is normalised: a leading slash,
  // other letter case, and . or .. segments all miss.
  EXPECT_TRUE(a.get("index.html"));
  EXPECT_TRUE(a.get("assets\\index-ulhg_bIk.js"));
  EXPECT_FALSE(a.get("/index.html"));
  EXPECT_FALSE(a.get("INDEX.HTML"));
  EXPECT_FALSE(a.get("assets/../index.html"));
  EXPECT_FALSE(a.get("assets/./plain.js"));
  ASSERT_EQ(a.files().size(), 9u);
  for (std::size_t i = 1; i < a.files().size(); ++i) EXPECT_LT(a.files()[i - 1].path, a.files()[i].path);
}

TEST(WebUi, StaticFilesTypesAndCaching) {
  Assets assets = fixture();
  Router r;
  add_web_ui_routes(r, assets);
  App app(std::move(r));
  // kPage holds a lone 0xFF byte, so the served page differs from the stored one: that byte
  // arrives as U+FFFD.
  const std::string page = utf8_lossy(kPage);
  constexpr const char* kLong = "public, max-age=31536000, immutable";
  struct Case {
    const char* target;
    const char* type;
    const char* cache;  // null: no Cache-Control
    std::string body;
  };
  // A hash-like name is not enough for the long cache: vite-DcBtz0py.svg still gets no-cache. The
  // %5C case decodes to a trailing slash, which matches no file and yields the page.
  // /assets/vite.svg yields it too, because the table holds vite.svg outside assets/.
  const Case cases[] = {
      {"/assets/index-ulhg_bIk.js", "application/javascript", kLong, kScript},
      {"/assets//index-ulhg_bIk.js", "application/javascript", kLong, kScript},
      {"/assets/index-CplKeULV.css", "text/css", kLong, "body{}"},
      {"/assets/jetbrains-mono-latin-500-normal-BWZEU5yA.woff2", "font/woff2", kLong, "w2"},
      {"/assets/vite-DcBtz0py.svg", "image/svg+xml", "no-cache", "<svg/>"},
      {"/assets/plain.js", "application/javascript", "no-cache", "x"},
      {"/assets/logo-1.png", "image/png", "no-cache", "png"},
      {"/assets/data-1.bin", "application/octet-stream", "no-cache", "bin"},
      {"/assets/index-ulhg_bIk.js%5C", "text/html; charset=utf-8", nullptr, page},
      {"/assets/missing.js", "text/html; charset=utf-8", nullptr, page},
      {"/assets/index.html", "text/html; charset=utf-8", nullptr, page},
      {"/assets/vite.svg", "text/html; charset=utf-8", nullptr, page},
      {"/", "text/html; charset=utf-8", nullptr, page},
  };
  for (const auto& c : cases) {
    Response resp = app.handle(get(c.target));
    EXPECT_EQ(resp.status, 200) << c.target;
    EXPECT_EQ(resp.headers.get("Content-Type").value_or(""), c.type) << c.target;
    // A null cache becomes nullopt, so the header must be absent; an empty value would fail.
    EXPECT_EQ(resp.headers.get("Cache-Control"), c.cache ? std::optional<std::string_view>(c.cache) : std::nullopt)
        << c.target;
    EXPECT_EQ(resp.body, c.body) << c.target;
  }
  // A backslash sent percent-encoded is looked up as "/".
  Assets nested({{"assets/sub/x.js", "nested"}, {"index.html", kPage}});
  EXPECT_EQ(static_handler(nested, "sub\\x.js").body, "nested");
}

TEST(WebUi, WithoutIndexPage) {
  Assets assets = fixture(false);
  // With no page to fall back on, an unknown file is a plain-text 404, while asking for the page
  // itself is a 500 with a JSON envelope.
  Response missing = static_handler(assets, "missing.js");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "Not found");
  EXPECT_EQ(missing.headers.get("Content-Type").value_or(""), "text/plain; charset=utf-8");
  Response index = index_handler(assets);
  EXPECT_EQ(index.status, 500);
  EXPECT_EQ(index.body, R"({"code":50001,"data":null,"message":"index.html not found in embedded assets"})");
}

TEST(WebUi, Utf8Lossy) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::string r = "\xEF\xBF\xBD";
  // The literal after a\xFF is split because b is a hex digit and would be read as part of the
  // escape. In \xC0\xAF neither byte can start a valid sequence, so each gets its own replacement.
  const Case cases[] = {
      {"plain", "plain"},
      {"\xE4\xB8\xAD", "\xE4\xB8\xAD"},
      {"a\xFF"
       "b",
       "a" + r + "b"},
      {"\xE4\xB8", r},              // cut short: one replacement
      {"\xED\xA0\x80", r + r + r},  // surrogate: each byte
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xC0\xAF", r + r},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out);
}

TEST(WebUi, VersionEnvelope) {
  Response v = version_handler();
  EXPECT_EQ(v.status, 200);
  EXPECT_EQ(v.headers.get("Content-Type").value_or(""), "application/json");
  EXPECT_EQ(v.body,
            R"({"code":0,"data":{"version":"0.0.28","git_sha":"5b31bcfa","git_describe":"v0.0.28"},"message":"ok"})");
}

TEST(WebUi, EmbeddedTableHasThePage) {
  const Assets& embedded = Assets::embedded();
  auto index = embedded.get("index.html");
  ASSERT_TRUE(index.has_value());
  // The tag is searched without its closing bracket, so further attributes on the div do not break
  // the test.
  EXPECT_NE(index->data.find("<div id=\"root\""), std::string_view::npos);
  Response page = index_handler(embedded);
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, utf8_lossy(index->data));
  auto digest = index->sha256();
  EXPECT_NE(digest, (std::array<std::uint8_t, 32>{}));
}

}  // namespace web_ui_test
}  // namespace zub::http
