/*
 * Answers the web UI's requests from the asset table. The root page and the version answer are
 * built once, when the routes are registered; asset requests go through static_handler, which
 * looks the file up, picks its type and cache rule, and falls back to the page. Text served as the
 * page passes through utf8_lossy, while files found by path are sent byte for byte.
 */
#include "http/web_ui.hpp"

#include <array>
#include <utility>

#include "http/app_error.hpp"

namespace zub::http {
namespace web_ui_impl {

constexpr std::string_view kPageType = "text/html; charset=utf-8";
// 31536000 seconds is 365 days, and immutable tells the browser not to revalidate, so this fits
// only names that change with their content.
constexpr std::string_view kLongCache = "public, max-age=31536000, immutable";

Response page(const AssetFile& index) {
  return Response::with_body(200, std::string(kPageType), utf8_lossy(index.data));
}

// Length of the valid start of a multi-byte sequence at `i` (0 when the lead byte is invalid),
// and whether the whole sequence is there.
std::pair<std::size_t, bool> utf8_sequence(std::string_view s, std::size_t i) {
  // The cast matters because char may be signed. The lead byte is read unchecked, so i must be
  // below s.size().
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  std::size_t len = 0;
  // These bounds hold for the second byte only. They are narrowed below: after E0 and F0 to refuse
  // overlong forms, after ED to refuse surrogates, after F4 to stay within U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return {0, false};
  }
  std::size_t k = 1;
  for (; k < len; ++k) {
    if (i + k >= s.size()) return {k, false};
    unsigned char cc = byte(i + k);
    unsigned char min = k == 1 ? lo : 0x80;
    unsigned char max = k == 1 ? hi : 0xBF;
    // The offending byte is not counted, so utf8_lossy reads it again as a new start: E2 41 gives
    // {1, false} and the 41 survives as "A".
    if (cc < min || cc > max) return {k, false};
  }
  return {len, true};
}

}  // namespace web_ui_impl

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    auto [len, complete] = web_ui_impl::utf8_sequence(s, i);
    if (complete) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      // ED A0 80 becomes three replacements, since A0 may not follow ED and neither A0 nor 80 can
      // lead; E2 82 at the end of the text becomes one. A length of 0 must still advance a byte,
      // or the loop would never end.
      out += "\xEF\xBF\xBD";
      i += len == 0 ? 1 : len;  // one replacement per maximal invalid prefix
    }
  }
  return out;
}

std::string_view content_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 15> kTypes = {{
      {".js", "application/javascript"},
      {".css", "text/css"},
      {".html", "text/html"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".ttf", "font/ttf"},
      {".eot", "application/vnd.ms-fontobject"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".ico", "image/x-icon"},
      {".json", "application/json"},
      {".webp", "image/webp"},
      {"", "application/octet-stream"},
  }};
  for (const auto& [ending, type] : kTypes) {
    // Every path ends with "", so the empty entry is skipped and the return below gives the
    // default. Case counts: "A.PNG" gets the default too.
    if (!ending.empty() && path.ends_with(ending)) return type;
  }
  return "application/octet-stream";
}

Response index_handler(const Assets& assets) {
  if (auto index = assets.get("index.html")) return web_ui_impl::page(*index);
  return AppError::Internal("index.html not found in embedded assets").into_response();
}

Response static_handler(const Assets& assets, std::string_view path) {
  std::string_view rest = path;
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  std::string name = rest.empty() ? std::string("index.html") : "assets/" + std::string(rest);
  if (auto file = assets.get(name)) {
    std::string_view type = content_type_for(rest);
    // Needs both a hyphen and a script, style or font type: "index-a1.js" is kept for a year,
    // while "app.js" and "logo-1.png" get no-cache and are revalidated before reuse.
    bool long_lived =
        rest.find('-') != std::string_view::npos && (type == "application/javascript" || type == "text/css" ||
                                                     type == "font/woff" || type == "font/woff2" || type == "font/ttf");
    Response r = Response::with_body(200, std::string(type), std::string(file->data));
    r.headers.set("Cache-Control", std::string(long_lived ? web_ui_impl::kLongCache : "no-cache"));
    return r;
  }
  // An unknown path gets the page with status 200; the 404 is reached only when the table has no
  // index.html.
  if (auto index = assets.get("index.html")) return web_ui_impl::page(*index);
  return Response::text(404, "Not found");
}

Response version_handler() {
  return ok_json(VersionResponse{std::string(kApiVersion), std::string(kApiGitSha), std::string(kApiGitDescribe)});
}

void add_web_ui_routes(Router& router, const Assets& assets) {
  // The table never changes: the page and the version are answered from copies made once.
  const Assets* table = &assets;
  // The capture is evaluated at registration, so a table without index.html makes "/" answer the
  // 500 for as long as the route exists.
  router.get(
      "/", [page = index_handler(assets)](Request&) { return page; }, Blocking::never_blocks);
  router.get(
      "/assets/{*path}", [table](Request& req) { return static_handler(*table, req.param("path")); },
      Blocking::never_blocks);
  router.get(
      "/xyz/version", [version = version_handler()](Request&) { return version; }, Blocking::never_blocks);
}

}  // namespace zub::http
