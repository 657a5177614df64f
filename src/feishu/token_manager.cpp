#include "feishu/token_manager.hpp"

#include "common/json_codec.hpp"
#include "common/log.hpp"

namespace zub::feishu {

struct TenantAccessTokenReq {
  std::string app_id;
  std::string app_secret;
};

struct TenantAccessTokenResp {
  std::int32_t code = 0;
  std::string msg;
  std::string tenant_access_token;
  std::int32_t expire = 0;
};

}  // namespace zub::feishu

namespace zub::json {
template <>
struct Describe<feishu::TenantAccessTokenReq> {
  static constexpr std::string_view name = "TenantAccessTokenReq";
  static constexpr auto fields = std::make_tuple(field("app_id", &feishu::TenantAccessTokenReq::app_id),
                                                 field("app_secret", &feishu::TenantAccessTokenReq::app_secret));
};
template <>
struct Describe<feishu::TenantAccessTokenResp> {
  static constexpr std::string_view name = "TenantAccessTokenResp";
  static constexpr auto fields = std::make_tuple(
      field("code", &feishu::TenantAccessTokenResp::code), field("msg", &feishu::TenantAccessTokenResp::msg),
      field("tenant_access_token", &feishu::TenantAccessTokenResp::tenant_access_token),
      field("expire", &feishu::TenantAccessTokenResp::expire));
};
}  // namespace zub::json

namespace zub::feishu {

Expected<std::string, LarkAPIError> TokenManager::get_tenant_access_token(const ConfigInner& config) {
  const std::string key = cache_key(config.app_id);
  if (auto cached = cache_.get(key); cached && !cached->empty()) return *cached;

  http::ClientRequest req;
  req.method = "POST";
  req.url = config.base_url + "/open-apis/auth/v3/tenant_access_token/internal";
  req.headers.emplace_back("Content-Type", "application/json");
  req.body = json::encode(TenantAccessTokenReq{config.app_id, config.app_secret});
  auto reply = config.http_client->send(req);
  if (!reply) return unexpected(LarkAPIError::request_error(reply.error()));
  auto decoded = json::decode<TenantAccessTokenResp>(reply->body);
  if (!decoded) return unexpected(LarkAPIError::request_error("error decoding response body"));
  if (decoded->code != 0) {
    ZLOG_WARN("zub::feishu::sdk::token_manager", "tenant access token response error: code={}, msg={}", decoded->code,
              decoded->msg);
    return unexpected(LarkAPIError::invalid_parameter(decoded->msg));
  }
  std::int64_t lifetime = static_cast<std::int64_t>(decoded->expire) - 180;
  if (lifetime >= 0) cache_.set(key, decoded->tenant_access_token, static_cast<std::int32_t>(lifetime));
  return std::move(decoded->tenant_access_token);
}

}  // namespace zub::feishu
