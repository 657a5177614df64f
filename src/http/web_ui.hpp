// The web UI's routes: the page at "/", its files at "/assets/{*path}" (served from the
// embedded table, unknown paths showing the page), and GET "/xyz/version".
// Stateless apart from the constant table; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "common/json_codec.hpp"
#include "http/message.hpp"
#include "http/router.hpp"
#include "http/web_assets.hpp"

namespace zub::http {

// The build's version texts as the API reports them (distinct from the command line's).
inline constexpr std::string_view kApiVersion = "0.0.28";
inline constexpr std::string_view kApiGitSha = "5b31bcfa";
inline constexpr std::string_view kApiGitDescribe = "v0.0.28";

struct VersionResponse {
  std::string version;
  std::string git_sha;
  std::string git_describe;
};

// Content-Type by how the path ends ("application/octet-stream" for anything unknown).
std::string_view content_type_for(std::string_view path);

// GET "/": the page, or 500 "index.html not found in embedded assets" in the envelope.
Response index_handler(const Assets& assets);
// GET "/assets/{*path}" with the captured rest of the path.
Response static_handler(const Assets& assets, std::string_view path);
// GET "/xyz/version".
Response version_handler();

// Registers the three routes above on `router`, serving `assets` (which must outlive it).
void add_web_ui_routes(Router& router, const Assets& assets = Assets::embedded());

// The text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace zub::http

template <>
struct zub::json::Describe<zub::http::VersionResponse> {
  using T = zub::http::VersionResponse;
  static constexpr std::string_view name = "VersionResponse";
  static constexpr auto fields = std::make_tuple(field("version", &T::version), field("git_sha", &T::git_sha),
                                                 field("git_describe", &T::git_describe));
};
