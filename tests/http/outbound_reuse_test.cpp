// What the outbound HTTPS client pays once and keeps: one TLS context for many requests, a kept
// connection carrying the next request to its peer, a kept connection its peer closed handled
// (a request that may be sent twice is sent again on a new connection, one that may not is not),
// and host look-ups that never queue behind another host's slow one.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "http/https_client.hpp"
#include "http/transport/client_context.hpp"
#include "http/transport/host_lookups.hpp"
#include "http/ws_client.hpp"
#include "support/eventually.hpp"
#include "support/feishu_fake_platform.hpp"
#include "support/temp_dir.hpp"

namespace zub::http {
namespace {

using namespace std::chrono_literals;

struct OutboundReuse : ::testing::Test {
  test::TempDir dir;
  std::unique_ptr<test::TestCertificate> cert;
  std::unique_ptr<test::FakePlatform> fake;

  void SetUp() override {
    ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);
    cert = std::make_unique<test::TestCertificate>(dir.path);
    ASSERT_TRUE(cert->ok) << "openssl could not make the test certificate";
    fake = std::make_unique<test::FakePlatform>(dir.path, test::FakePlatform::Options{0, cert.get(), 0});
    ASSERT_TRUE(fake->ready());
  }

  HttpsClient client() const {
    HttpsClientOptions options;
    options.tls.extra_ca_file = cert->cert.string();
    options.timeout = 20s;
    return HttpsClient(options);
  }
  std::string base(bool tls) const { return tls ? fake->tls_base_url() : fake->base_url(); }
  // Connections the platform took for its open API, over TLS or plain.
  std::size_t connections(bool tls) const {
    std::size_t n = 0;
    for (const auto& c : fake->log("http_connections")) n += c.value("tls", false) == tls;
    return n;
  }
  std::size_t requests_to(const std::string& target) const {
    std::size_t n = 0;
    for (const auto& r : fake->log("requests")) n += r.value("target", "") == target;
    return n;
  }
};

// Many requests, one after another and at once, plain and over TLS, a WebSocket connection
// among them: one TLS context built for all, and one connection per scheme carries the ones in a
// row.
TEST_F(OutboundReuse, OneContextAndOneConnectionForRequestsInARow) {
  const HttpsClient c = client();
  // A plain request first: the client context is made, its own context of the environment's
  // settings built before the request is served.
  ASSERT_TRUE(c.send({"GET", base(false) + "/open-apis/none", {}, ""}));
  const auto built_before = transport::client_tls_contexts_built();
  for (bool tls : {false, true}) {
    for (int i = 0; i < 20; ++i) {
      auto reply = c.send({i % 2 ? "GET" : "POST", base(tls) + "/open-apis/none/" + std::to_string(i), {}, "{}"});
      ASSERT_TRUE(reply) << reply.error();
      EXPECT_EQ(reply->status, 404);
    }
    EXPECT_EQ(connections(tls), 1u) << (tls ? "TLS" : "plain");
  }
  EXPECT_EQ(transport::client_tls_contexts_built(), built_before + 1);
  std::atomic<int> answered{0};
  for (int i = 0; i < 20; ++i)
    c.send_async({"GET", base(true) + "/open-apis/none", {}, ""}, [&](Expected<ClientResponse, std::string> reply) {
      if (reply && reply->status == 404) ++answered;
    });
  ASSERT_TRUE(test::eventually([&] { return answered == 20; }, 20s));
  // The connections opened for requests at once are kept for the next ones.
  const auto after_burst = connections(true);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(c.send({"GET", base(true) + "/open-apis/none", {}, ""}));
  EXPECT_EQ(connections(true), after_burst);
  WsClientOptions ws_options;
  ws_options.tls = c.options().tls;
  ws_options.connect_timeout = 10s;
  // Whatever the upgrade's answer, the connection's TLS is set up first.
  (void)WsConnection::connect("wss://localhost:" + std::to_string(fake->tls_port()) + "/ws", ws_options);
  EXPECT_EQ(fake->count("tls_failures"), 0u);
  EXPECT_EQ(transport::client_tls_contexts_built(), built_before + 1);
}

// A platform that closes each connection after its answer: every request is answered, each on a
// new connection, POSTs included.
TEST_F(OutboundReuse, APeerThatClosesKeptConnectionsIsAnsweredOnNewOnes) {
  const HttpsClient c = client();
  fake->set("close_after_reply", "1");
  for (bool tls : {false, true}) {
    for (int i = 0; i < 6; ++i) {
      auto reply = c.send({i % 2 ? "GET" : "POST", base(tls) + "/open-apis/none", {}, "{}"});
      ASSERT_TRUE(reply) << (tls ? "TLS: " : "plain: ") << reply.error();
      EXPECT_EQ(reply->status, 404);
      // The platform's close reaches the client before the next request (else the next request
      // would meet it as below).
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(connections(tls), 6u) << (tls ? "TLS" : "plain");
  }
}

// A kept connection its peer ends on reading the request, without an answer: a GET or a DELETE
// is sent once more on a new connection and answered; a POST is not sent again (its peer may
// have acted on it) and fails, saying so. (A peer that ends a kept connection so soon after an
// answer gets no kept connection for a while: each case has a platform of its own.)
TEST_F(OutboundReuse, ARequestLostOnAKeptConnectionIsSentAgainOnlyWhenThatIsSafe) {
  const HttpsClient c = client();
  struct Case {
    const char* method;
    bool answered;
  };
  for (bool tls : {false, true}) {
    for (const Case& k : {Case{"GET", true}, Case{"DELETE", true}, Case{"POST", false}}) {
      SCOPED_TRACE(std::string(k.method) + (tls ? " over TLS" : " plain"));
      fake = std::make_unique<test::FakePlatform>(dir.path, test::FakePlatform::Options{0, cert.get(), 0});
      ASSERT_TRUE(fake->ready());
      ASSERT_TRUE(c.send({"GET", base(tls) + "/open-apis/warm", {}, ""}));  // a kept connection
      const std::string target = "/open-apis/lost/" + std::string(k.method);
      fake->set("drop_requests", "1");
      auto reply = c.send({k.method, base(tls) + target, {}, "{}"});
      EXPECT_EQ(reply.has_value(), k.answered) << (reply ? "answered" : reply.error());
      if (!reply) {
        EXPECT_NE(reply.error().find("the peer may have acted on it"), std::string::npos) << reply.error();
      }
      EXPECT_EQ(requests_to(target), k.answered ? 2u : 1u);
      EXPECT_EQ(connections(tls), k.answered ? 2u : 1u);  // the lost one was on the kept connection
    }
  }
}

// The look-ups: an address needs none, callers of a host under look-up share it, an answer is
// kept, and while one host's look-up hangs another host's is answered.
struct FakeResolver {
  using Results = transport::HostLookups::Results;
  std::mutex mutex;
  std::condition_variable released;
  std::set<std::string> hanging;  // hosts whose look-ups wait until taken out
  std::vector<std::string> asked;

  transport::HostLookups::Resolve resolve() {
    return [this](const std::string& host, const std::string& port, boost::system::error_code& ec) {
      std::unique_lock lock(mutex);
      asked.push_back(host);
      released.wait(lock, [&] { return !hanging.count(host); });
      ec = {};
      return Results::create(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"),
                                                            static_cast<std::uint16_t>(std::stoi(port))),
                             host, port);
    };
  }
  void release(const std::string& host) {
    {
      std::lock_guard lock(mutex);
      hanging.erase(host);
    }
    released.notify_all();
  }
  std::vector<std::string> asked_so_far() {
    std::lock_guard lock(mutex);
    return asked;
  }
};

auto counter(std::atomic<int>& n) {
  return [&n](const boost::system::error_code& ec, const transport::HostLookups::Results& r) {
    if (!ec && !r.empty()) ++n;
  };
}

TEST(HostLookups, OneSlowHostHoldsNoOther) {
  FakeResolver resolver;
  resolver.hanging = {"slow.localhost"};
  transport::HostLookups lookups(resolver.resolve());
  std::atomic<int> slow_answers{0}, fast_answers{0}, numeric_answers{0};
  lookups.lookup("slow.localhost", 80, counter(slow_answers));
  ASSERT_TRUE(test::eventually([&] { return resolver.asked_so_far().size() == 1; }, 20s));
  lookups.lookup("slow.localhost", 80, counter(slow_answers));
  lookups.lookup("127.0.0.1", 80, counter(numeric_answers));
  EXPECT_EQ(numeric_answers, 1);  // at once, on this thread
  lookups.lookup("fast.localhost", 80, counter(fast_answers));
  ASSERT_TRUE(test::eventually([&] { return fast_answers == 1; }, 20s));
  lookups.lookup("fast.localhost", 80, counter(fast_answers));
  EXPECT_EQ(fast_answers, 2);  // the kept answer, at once
  EXPECT_EQ(slow_answers, 0);
  resolver.release("slow.localhost");
  ASSERT_TRUE(test::eventually([&] { return slow_answers == 2; }, 20s));
  EXPECT_EQ(resolver.asked_so_far(), (std::vector<std::string>{"slow.localhost", "fast.localhost"}));
  EXPECT_LE(lookups.threads(), transport::HostLookups::kMaxThreads);
}

// Past its fresh time an answer is still given at once while its new look-up hangs.
TEST(HostLookups, AKnownAnswerIsGivenWhileItsNewLookupHangs) {
  FakeResolver resolver;
  transport::HostLookups lookups(resolver.resolve(), 0ms, 10min);
  std::atomic<int> answers{0};
  lookups.lookup("platform.localhost", 443, counter(answers));
  ASSERT_TRUE(test::eventually([&] { return answers == 1; }, 20s));
  {
    std::lock_guard lock(resolver.mutex);
    resolver.hanging = {"platform.localhost"};
  }
  for (int i = 0; i < 5; ++i) lookups.lookup("platform.localhost", 443, counter(answers));
  EXPECT_EQ(answers, 6);
  ASSERT_TRUE(test::eventually([&] { return resolver.asked_so_far().size() == 2; }, 20s));  // one new look-up
  resolver.release("platform.localhost");
}

}  // namespace
}  // namespace zub::http
