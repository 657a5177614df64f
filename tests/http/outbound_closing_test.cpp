// Peers that end kept connections in each of the ways a platform front does, met by the outbound
// HTTPS client: every call is answered once, or fails with the text saying that its peer may have
// acted on it, and is then never sent twice; how often that happens is bounded (a few per 1,000
// calls), and a peer that keeps its connections still gets its calls on the connections kept.
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "http/https_client.hpp"
#include "support/feishu_fake_platform.hpp"
#include "support/temp_dir.hpp"

namespace zub::http {
namespace {

using namespace std::chrono_literals;

struct ClosingPeer {
  const char* name;
  std::vector<std::pair<std::string, std::string>> switches;  // of the fake platform
  int calls;
  // Calls that may fail besides those whose answers the peer cuts (reset_mid_reply): those under
  // way on kept connections when the peer is first seen ending them, at most one per chain.
  std::size_t unconfirmed_bound;
  // Connections the calls may take at most (0: not checked).
  std::size_t max_connections = 0;
};

constexpr int kChains = 4;  // calls at once, each made when the one before it in its chain ends

std::ostream& operator<<(std::ostream& out, const ClosingPeer& peer) { return out << peer.name; }

struct OutboundClosing : ::testing::TestWithParam<ClosingPeer> {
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
};

// The calls' outcomes, written on the client thread as they end.
struct Outcomes {
  std::mutex mutex;
  std::condition_variable ended;
  std::vector<std::optional<std::string>> errors;  // none for an answered call
  int count = 0;
};

TEST_P(OutboundClosing, EveryCallIsAnsweredOnceOrNamedAsPerhapsReceived) {
  const ClosingPeer& peer = GetParam();
  for (const auto& [name, value] : peer.switches) fake->set(name, value);
  HttpsClientOptions options;
  options.tls.extra_ca_file = cert->cert.string();
  options.timeout = 30s;
  const HttpsClient client(options);
  const std::string base = fake->tls_base_url() + "/open-apis/im/v1/messages/om_";

  Outcomes outcomes;
  outcomes.errors.resize(static_cast<std::size_t>(peer.calls));
  // Chained as a bot's reactions are: each call's completion, on the client thread, makes the next.
  std::function<void(int)> call = [&](int i) {
    client.send_async({"POST", base + std::to_string(i) + "/reactions", {}, R"({"reaction_type":{}})"},
                      [&, i](Expected<ClientResponse, std::string> reply) {
                        {
                          std::lock_guard lock(outcomes.mutex);
                          if (!reply) outcomes.errors[static_cast<std::size_t>(i)] = reply.error();
                          ++outcomes.count;
                        }
                        outcomes.ended.notify_all();
                        if (i + kChains < peer.calls) call(i + kChains);
                      });
  };
  for (int i = 0; i < kChains && i < peer.calls; ++i) call(i);
  {
    std::unique_lock lock(outcomes.mutex);
    ASSERT_TRUE(outcomes.ended.wait_for(lock, 10min, [&] { return outcomes.count == peer.calls; }))
        << outcomes.count << " of " << peer.calls << " calls ended";
  }

  std::map<std::string, std::size_t> received;
  for (const auto& r : fake->log("requests")) ++received[r.value("target", "")];
  std::size_t unconfirmed = 0;
  for (int i = 0; i < peer.calls; ++i) {
    const std::string target = "/open-apis/im/v1/messages/om_" + std::to_string(i) + "/reactions";
    const auto& error = outcomes.errors[static_cast<std::size_t>(i)];
    EXPECT_LE(received[target], 1u) << target << " sent twice";
    if (!error) {
      EXPECT_EQ(received[target], 1u) << target << " answered without reaching the platform";
      continue;
    }
    ++unconfirmed;
    EXPECT_NE(error->find("the peer may have acted on it, so it is not sent again"), std::string::npos)
        << target << ": " << *error;
  }
  const std::size_t cut = fake->count("resets");
  EXPECT_GE(unconfirmed, cut);
  EXPECT_LE(unconfirmed, cut + peer.unconfirmed_bound) << unconfirmed << " of " << peer.calls << " unconfirmed";
  if (peer.max_connections > 0) {
    EXPECT_LE(fake->count("http_connections"), peer.max_connections);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Peers, OutboundClosing,
    ::testing::Values(
        ClosingPeer{"KeepsConnections", {}, 200, 0, kChains},
        ClosingPeer{"CloseNotifyWithEachAnswerTcpKeptOpen",
                    {{"close_after_reply", "1"}, {"close_how", "notify"}},
                    300,
                    kChains},
        ClosingPeer{"FinAfterEachAnswer", {{"close_after_reply", "1"}}, 1000, kChains},
        ClosingPeer{
            "CloseNotifyAndFinTogether", {{"close_after_reply", "1"}, {"close_how", "notify_fin"}}, 300, kChains},
        ClosingPeer{"FinAfterOneToFourAnswers", {{"close_after_reply", "1-4"}}, 300, kChains},
        ClosingPeer{"ResetHalfWayThroughEveryTenthAnswer", {{"reset_mid_reply", "10"}}, 300, 0},
        ClosingPeer{"ConnectionCloseInTheAnswer", {{"close_after_reply", "1"}, {"close_how", "header"}}, 200, 0},
        ClosingPeer{"Http10WithoutKeepAlive", {{"close_after_reply", "1"}, {"close_how", "http10"}}, 200, 0}),
    [](const ::testing::TestParamInfo<ClosingPeer>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zub::http
