/*
 * Resolves the platform origins from the environment once per process and fills in the defaults of
 * a client configuration.
 */
#include "feishu/sdk_config.hpp"

#include <cstdlib>

#include "common/log.hpp"
#include "http/outbound.hpp"

namespace zub::feishu {

namespace sdk_config_impl {

std::string origin_from_env(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  // A variable that is set but empty counts as unset.
  if (!v || !*v) return fallback;
  std::string value = v;
  while (!value.empty() && value.back() == '/') value.pop_back();
  auto parsed = http::parse_outbound_url(value);
  // Only warns: the unusable value is still returned, so the fallback never silently replaces a
  // configured host.
  if (!parsed || parsed->websocket || parsed->target != "/")
    ZLOG_WARN("zub::feishu::sdk::config", "{} is not a usable origin ({}); requests to it will fail", name,
              parsed ? std::string("it has a path or query") : parsed.error());
  return value;
}

}  // namespace sdk_config_impl

const PlatformUrls& PlatformUrls::get() {
  // Initialized on the first call, thread-safely, so later environment changes have no effect.
  static const PlatformUrls urls{
      sdk_config_impl::origin_from_env("ZUB_FEISHU_BASE_URL", kDefaultFeishuBaseUrl),
      sdk_config_impl::origin_from_env("ZUB_LARK_BASE_URL", kDefaultLarkBaseUrl),
      sdk_config_impl::origin_from_env("ZUB_FEISHU_ACCOUNTS_URL", kDefaultAccountsUrl),
  };
  return urls;
}

SharedConfig ConfigBuilder::build() && {
  auto c = std::make_shared<ConfigInner>();
  c->app_id = app_id_.value_or("");
  c->app_secret = app_secret_.value_or("");
  // The environment is consulted only when no base URL was given.
  c->base_url = base_url_ ? *base_url_ : PlatformUrls::get().feishu_base_url;
  c->http_client = http_client_ ? http_client_ : std::make_shared<const http::HttpsClient>();
  return c;
}

}  // namespace zub::feishu
