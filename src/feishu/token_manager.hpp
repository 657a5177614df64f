// Tenant access tokens of open-platform applications, kept in a QuickCache keyed by
// "app_access_token-{app_id}" until 180 seconds before they expire. One TokenManager serves every
// bot; `get_tenant_access_token` may be called from any thread and blocks the caller for the
// token request on a miss (call it from a blocking pool, not an event loop). Concurrent misses
// for one application each send a request. Secrets and tokens are never logged.
#pragma once

#include <memory>
#include <string>

#include "common/expected.hpp"
#include "feishu/lark_error.hpp"
#include "feishu/quick_cache.hpp"
#include "feishu/sdk_config.hpp"

namespace zub::feishu {

class TokenManager {
 public:
  explicit TokenManager(CacheClock clock = {}) : cache_(10, std::move(clock)) {}

  // A cached non-empty token, or a new one from base_url + "/open-apis/auth/v3/
  // tenant_access_token/internal". The reply's status is not looked at; a reply that does not
  // decode (all of "code", "msg", "tenant_access_token", "expire" are required) is a
  // RequestError; a non-zero code is logged at WARN and gives InvalidParameter with the "msg".
  // A token whose "expire" is below 180 is returned but not cached.
  Expected<std::string, LarkAPIError> get_tenant_access_token(const ConfigInner& config);

  static std::string cache_key(const std::string& app_id) { return "app_access_token-" + app_id; }

 private:
  QuickCache<std::string> cache_;
};

}  // namespace zub::feishu
