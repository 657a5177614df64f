// The open-platform client's configuration of one application (`ConfigInner`, built by
// `ConfigBuilder`, carried by `LarkClient`) and the platform origins. A built configuration is
// immutable and shared between threads; the builder is a plain value.
//
// Platform origins come from ZUB_FEISHU_BASE_URL, ZUB_LARK_BASE_URL and ZUB_FEISHU_ACCOUNTS_URL
// when set (read once per process, a trailing "/" dropped), else the public origins. A value
// that is not an https origin (or http on a loopback host) is kept, logged once at WARN, and
// every request to it then fails: there is never a fallback that would send credentials to
// another host.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "http/https_client.hpp"

namespace zub::feishu {

struct PlatformUrls {
  std::string feishu_base_url;
  std::string lark_base_url;
  std::string accounts_url;

  static const PlatformUrls& get();  // read once from the environment
};

inline constexpr const char* kDefaultFeishuBaseUrl = "https://open.feishu.cn";
inline constexpr const char* kDefaultLarkBaseUrl = "https://open.larksuite.com";
inline constexpr const char* kDefaultAccountsUrl = "https://accounts.feishu.cn";

struct ConfigInner {
  std::string app_id;
  std::string app_secret;  // never logged
  std::string base_url;    // origin without trailing slash; request URL = base_url + "/..."
  std::shared_ptr<const http::HttpsClient> http_client;
};

using SharedConfig = std::shared_ptr<const ConfigInner>;

class ConfigBuilder {
 public:
  ConfigBuilder app_id(std::string v) && {
    app_id_ = std::move(v);
    return std::move(*this);
  }
  ConfigBuilder app_secret(std::string v) && {
    app_secret_ = std::move(v);
    return std::move(*this);
  }
  ConfigBuilder base_url(std::string v) && {
    base_url_ = std::move(v);
    return std::move(*this);
  }
  ConfigBuilder http_client(std::shared_ptr<const http::HttpsClient> v) && {
    http_client_ = std::move(v);
    return std::move(*this);
  }
  // Unset fields take their defaults: empty id and secret, the Feishu base URL, a new client.
  SharedConfig build() &&;

 private:
  std::optional<std::string> app_id_;
  std::optional<std::string> app_secret_;
  std::optional<std::string> base_url_;
  std::shared_ptr<const http::HttpsClient> http_client_;
};

struct LarkClient {
  SharedConfig config;
};

struct LarkClientBuilder {
  static LarkClient build(ConfigBuilder builder) { return LarkClient{std::move(builder).build()}; }
};

}  // namespace zub::feishu
