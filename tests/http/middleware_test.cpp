/*
 * Checks what the HTTP layer does around a route's handler: refusing requests by their Origin or
 * Host header, and compressing answers with gzip. The rules are tried on tables of header values,
 * mostly by calling the deciding function directly. Requests also go through an App built on a
 * small Router, which shows that a refusal keeps the handler from running and that routed answers
 * are compressed. All requests are built in memory and no socket is opened.
 */
#include <gtest/gtest.h>

#include "http/app.hpp"
#include "http/compression.hpp"
#include "http/origin.hpp"
#include "support/http_client.hpp"

namespace zub::http {
namespace middleware_test {

// Headers go in one by one in the order given, so a name may be repeated, as the two-Origin case
// needs. The target is the route the Host test registers; a test of another path calls set_target
// afterwards.
Request with_headers(std::vector<std::pair<std::string, std::string>> headers, std::string method = "GET") {
  Request req;
  req.method = std::move(method);
  req.set_target("/xyz/todos");
  for (auto& [k, v] : headers) req.headers.add(k, v);
  return req;
}

TEST(Origin, SameOriginAndNoOriginPassOthersAreRefused) {
  struct Case {
    const char* host;
    const char* origin;  // null: no Origin header
    bool allowed;
  };
  const Case cases[] = {
      {"127.0.0.1:18088", nullptr, true},
      {"127.0.0.1:18088", "http://127.0.0.1:18088", true},
      {"LocalHost:8088", "http://localhost:8088", true},
      {"example.com", "http://example.com:80", true},
      {"example.com:80", "HTTP://EXAMPLE.COM", true},
      {"[::1]:8088", "http://[::1]:8088", true},
      {"127.0.0.1:18088", "http://localhost:18088", false},   // host differs
      {"127.0.0.1:18088", "http://127.0.0.1:5173", false},    // port differs
      {"127.0.0.1:18088", "https://127.0.0.1:18088", false},  // scheme differs
      {"127.0.0.1:18088", "null", false},
      {"127.0.0.1:18088", "", false},
      {"127.0.0.1:18088", "http://127.0.0.1:18088/path", false},
      {"127.0.0.1:18088", "http://user@127.0.0.1:18088", false},
      {"", "http://127.0.0.1:18088", false},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> h;
    // An empty host leaves the header out, so the last row is an Origin with no Host to compare it
    // with, which is refused.
    if (*c.host) h.emplace_back("Host", c.host);
    // Tested by pointer, not by content: "" sends an empty Origin header, which is refused, while
    // nullptr sends none, which passes.
    if (c.origin) h.emplace_back("Origin", c.origin);
    EXPECT_EQ(origin_allowed(with_headers(h)), c.allowed) << c.host << " / " << (c.origin ? c.origin : "(none)");
  }
  // Every Origin given must match.
  EXPECT_FALSE(origin_allowed(with_headers({{"Host", "a:1"}, {"Origin", "http://a:1"}, {"Origin", "http://b:1"}})));
}

TEST(Origin, RefusalComesBeforeRoutingAndCarriesNoCorsHeaders) {
  bool ran = false;
  Router r;
  r.post("/xyz/execute", [&](Request&) {
    ran = true;
    return Response::text(200, "ran");
  });
  App app(std::move(r));
  for (const char* method : {"POST", "OPTIONS", "GET"}) {
    // Only POST /xyz/execute has a route. The other combinations must get the same 403, which they
    // would not if routing came first.
    for (const char* path : {"/xyz/execute", "/xyz/unknown"}) {
      // Though gzip is accepted here, the body is compared as plain text: the refusal is 28 bytes,
      // under the 32 from which compression starts.
      Request req = with_headers({{"Host", "127.0.0.1:18088"},
                                  {"Origin", "http://evil.example"},
                                  {"Access-Control-Request-Method", "POST"},
                                  {"Accept-Encoding", "gzip"}},
                                 method);
      req.set_target(path);
      Response resp = app.handle(req);
      EXPECT_EQ(resp.status, 403) << method << " " << path;
      EXPECT_EQ(resp.body, "Cross-origin request refused");
      EXPECT_EQ(resp.headers.get("Content-Type").value_or(""), "text/plain; charset=utf-8");
      for (const auto& [k, v] : resp.headers.fields()) EXPECT_FALSE(k.starts_with("Access-Control")) << k;
    }
  }
  // Must come before the same-origin request below, which runs the handler and sets the flag.
  EXPECT_FALSE(ran);
  Request same = with_headers({{"Host", "127.0.0.1:18088"}, {"Origin", "http://127.0.0.1:18088"}}, "POST");
  same.set_target("/xyz/execute");
  EXPECT_EQ(app.handle(same).body, "ran");
}

// On loopback only loopback names pass (a page whose own name resolves to 127.0.0.1 sends its
// own name as Host, and same-origin Origin with it).
TEST(HostCheck, OnLoopbackOnlyLoopbackNamesPass) {
  struct Case {
    const char* host;  // "": no Host header
    bool allowed;
  };
  const Case cases[] = {
      {"", true},
      {"localhost", true},
      {"LOCALHOST:8088", true},
      {"app.localhost:8088", true},
      {"127.0.0.1", true},
      {"127.0.0.1:8088", true},
      {"127.10.20.30:1", true},
      {"[::1]:8088", true},
      {"[::1]", true},
      {"evil.example", false},
      {"evil.example:8088", false},
      {"localhost.evil.example", false},
      {"evillocalhost", false},
      {"128.0.0.1", false},
      {"127.0.0.1.evil.example", false},
      {"0.0.0.0:8088", false},
      {"[::2]", false},
      {"127.0.0.1:99999", false},
  };
  bool ran = false;
  Router r;
  r.get("/xyz/todos", [&](Request&) {
    ran = true;
    return Response::text(200, "ran");
  });
  App loopback(std::move(r), AppOptions{true});
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> h;
    if (*c.host) h.emplace_back("Host", c.host);
    EXPECT_EQ(loopback_host_allowed(with_headers(h)), c.allowed) << c.host;
    // An allowed row leaves the flag true, so without this reset a following refused row would
    // fail.
    ran = false;
    Response resp = loopback.handle(with_headers(h));
    EXPECT_EQ(resp.status, c.allowed ? 200 : 403) << c.host;
    EXPECT_EQ(ran, c.allowed) << c.host;
    if (!c.allowed) {
      EXPECT_EQ(resp.body, "Host not allowed") << c.host;
    }
    EXPECT_EQ(loopback.refuses(with_headers(h)), !c.allowed) << c.host;
  }
  // Same-origin requests through a rebound name are refused as well.
  EXPECT_EQ(loopback.handle(with_headers({{"Host", "evil.example:8088"}, {"Origin", "http://evil.example:8088"}})).body,
            "Host not allowed");

  // Bound elsewhere (the user chose the network), every Host is accepted.
  Router open_router;
  open_router.get("/xyz/todos", [](Request&) { return Response::text(200, "ran"); });
  App open(std::move(open_router));
  EXPECT_EQ(open.handle(with_headers({{"Host", "evil.example"}})).status, 200);

  for (const char* a : {"127.0.0.1", "127.1.2.3", "::1", "[::1]", "localhost"})
    EXPECT_TRUE(is_loopback_address(a)) << a;
  for (const char* a : {"0.0.0.0", "192.168.1.5", "::", "", "10.0.0.1"}) EXPECT_FALSE(is_loopback_address(a)) << a;
}

TEST(Compression, AcceptEncodingWeights) {
  struct Case {
    const char* value;
    bool gzip;
  };
  // An entry naming gzip outweighs the wildcard, so "*, gzip;q=0" refuses it. Otherwise any weight
  // above zero is enough, even when br is preferred, and a weight that is not a number counts as a
  // refusal.
  const Case cases[] = {
      {"gzip", true},
      {"GZIP", true},
      {"deflate, gzip;q=0.5", true},
      {"x-gzip", true},
      {"*", true},
      {"br", false},
      {"", false},
      {"gzip;q=0", false},
      {"*, gzip;q=0", false},
      {"br;q=1, *;q=0.1", true},
      {"identity", false},
      {"gzip;q=abc", false},
  };
  for (const auto& c : cases) EXPECT_EQ(accepts_gzip(c.value), c.gzip) << c.value;
}

TEST(Compression, OnlyWhenAskedForAndLongEnoughAndNotAnImage) {
  const std::string long_json = "{\"code\":0,\"data\":[" + std::string(200, '1') + "],\"message\":\"ok\"}";
  struct Case {
    const char* accept;
    const char* type;
    std::string body;
    bool compressed;
  };
  // Compression starts at exactly 32 bytes, hence the 31 and 32 byte rows. SVG is the image type
  // that is compressed, but only when the type has no parameters: with a charset added it is left
  // alone. A body without a type is compressed.
  const Case cases[] = {
      {"gzip", "application/json", long_json, true},
      {"br", "application/json", long_json, false},
      {nullptr, "application/json", long_json, false},
      {"gzip", "application/json", std::string(31, 'a'), false},
      {"gzip", "application/json", std::string(32, 'a'), true},
      {"gzip", "image/png", long_json, false},
      {"gzip", "image/svg+xml", long_json, true},
      {"gzip", "image/svg+xml; charset=utf-8", long_json, false},
      {"gzip", "text/event-stream", long_json, false},
      {"gzip", "application/grpc+proto", long_json, false},
      {"gzip", nullptr, long_json, true},
  };
  for (const auto& c : cases) {
    Request req = with_headers({});
    if (c.accept) req.headers.add("Accept-Encoding", c.accept);
    // The untyped row starts from an empty response and gets its body by hand, so that no
    // Content-Type is passed in.
    Response resp = c.type ? Response::with_body(200, c.type, c.body) : Response::empty(200);
    if (!c.type) resp.body = c.body;
    compress_response(req, resp);
    EXPECT_EQ(resp.headers.get("Content-Encoding").has_value(), c.compressed)
        << (c.accept ? c.accept : "-") << " " << (c.type ? c.type : "-") << " " << c.body.size();
    // If unpacking fails, "?" stands in; it equals no body in the table, so the comparison below
    // fails.
    std::string sent = c.compressed ? test::gunzip(resp.body).value_or("?") : resp.body;
    EXPECT_EQ(sent, c.body);
  }
}

TEST(Compression, AppliesToRoutedAnswersButNotToEmptyOnes) {
  Router r;
  // 1,002 bytes, nearly all the same character, so gzip brings them well under the 100 checked
  // below.
  const std::string big_body = std::string(1000, ' ') + "{}";
  r.get("/big", [big_body](Request&) { return Response::json(200, big_body); });
  App app(std::move(r));
  Request req = with_headers({{"Accept-Encoding", "gzip"}});
  req.set_target("/big");
  Response big = app.handle(req);
  EXPECT_EQ(big.headers.get("Content-Encoding").value_or(""), "gzip");
  EXPECT_LT(big.body.size(), 100u);
  // The request still accepts gzip, so only the empty body keeps the 404 unencoded. Gzip of
  // nothing still has a header and trailer, which would give the answer a body.
  req.set_target("/missing");
  Response missing = app.handle(req);
  EXPECT_EQ(missing.status, 404);
  EXPECT_FALSE(missing.headers.has("Content-Encoding"));
  EXPECT_EQ(missing.body, "");
}

}  // namespace middleware_test
}  // namespace zub::http
