// The SDK configuration builder, the error texts of open-platform calls and the expiring cache.
#include <gtest/gtest.h>

#include "feishu/channel.hpp"
#include "feishu/lark_error.hpp"
#include "feishu/quick_cache.hpp"
#include "feishu/sdk_config.hpp"

namespace zub::feishu {
namespace {

// Runs on plain objects and needs no network: each case builds what it needs, so nothing carries
// over between them. Configurations come out of the builder behind a pointer and are compared
// field by field, or by pointer where sharing is the point. Errors are checked only through the
// text they produce. The cache case reads its time from a local variable, so it steps through
// expiry without sleeping.
TEST(SdkConfig, BuilderDefaultsAndOverrides) {
  auto empty = ConfigBuilder().build();
  EXPECT_EQ(empty->app_id, "");
  EXPECT_EQ(empty->app_secret, "");
  EXPECT_EQ(empty->base_url, PlatformUrls::get().feishu_base_url);
  ASSERT_TRUE(empty->http_client);

  // A repeated setter overwrites, so the last call before build() decides.
  auto twice = ConfigBuilder().base_url("https://a").base_url("https://b").build();
  EXPECT_EQ(twice->base_url, "https://b");
  // Without a client given, every build makes its own; a given one is kept by pointer, so both
  // builds below share it.
  EXPECT_NE(ConfigBuilder().build()->http_client, ConfigBuilder().build()->http_client);
  auto shared = std::make_shared<const http::HttpsClient>();
  EXPECT_EQ(ConfigBuilder().http_client(shared).build()->http_client, shared);
  EXPECT_EQ(ConfigBuilder().http_client(shared).build()->http_client, shared);

  EXPECT_TRUE(is_lark_domain(std::string("lark")));
  // The match is exact: case counts and a trailing blank is not trimmed.
  for (const char* other : {"Lark", "lark ", "feishu"}) EXPECT_FALSE(is_lark_domain(std::string(other))) << other;
  EXPECT_FALSE(is_lark_domain(std::nullopt));
  FeishuChannelService lark(FeishuConfig{"a", "s", true, false});
  EXPECT_EQ(lark.client().config->base_url, PlatformUrls::get().lark_base_url);
}

TEST(SdkConfig, ErrorTexts) {
  using K = LarkAPIError::Kind;
  EXPECT_EQ(LarkAPIError::request_error("connection refused").to_string(), "HTTP request failed: connection refused");
  EXPECT_EQ(LarkAPIError::make(K::MissingAccessToken, "").to_string(), "Missing access token");
  LarkAPIError api = LarkAPIError::make(K::ApiErrorWithRequestId, "bad");
  api.code = 5;
  EXPECT_EQ(api.to_string(), "API error: bad (code: 5, request_id: None)");
  api.request_id = "r1";
  EXPECT_EQ(api.to_string(), "API error: bad (code: 5, request_id: Some(\"r1\"))");
  // The request id is still set here, but this kind leaves it out of the text.
  api.kind = K::ApiError;
  EXPECT_EQ(api.to_string(), "API error: bad (code: 5)");
}

TEST(QuickCacheTest, ExpiryAndEviction) {
  std::chrono::steady_clock::time_point now{};
  // The lambda captures by reference, so moving `now` moves the cache's time.
  QuickCache<std::string> cache(10, [&] { return now; });
  cache.set("a", "1", 10);
  now += std::chrono::seconds(9);
  EXPECT_EQ(cache.get("a"), "1");
  now += std::chrono::seconds(1);  // at the expiry instant: gone, and removed
  EXPECT_FALSE(cache.get("a"));
  EXPECT_EQ(cache.size(), 0u);
  cache.set("z", "0", 0);
  EXPECT_FALSE(cache.get("z"));

  // Lifetimes run from 100 to 109 seconds, which makes k0 the first to expire.
  for (int i = 0; i < 10; ++i) cache.set("k" + std::to_string(i), "v", 100 + i);
  cache.set("k10", "v", 500);  // full: the entry expiring soonest goes
  EXPECT_EQ(cache.size(), 10u);
  EXPECT_FALSE(cache.get("k0"));
  EXPECT_TRUE(cache.get("k1"));
  EXPECT_TRUE(cache.get("k10"));
}

}  // namespace
}  // namespace zub::feishu
