// The outbound clients' threads: requests and connection attempts run on the one client context
// and make no thread of their own, while one waits the others go on, a timed-out request's
// connection is closed, and the client context's threads carry their names.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "http/https_client.hpp"
#include "http/ws_client.hpp"
#include "support/eventually.hpp"
#include "support/feishu_fake_platform.hpp"
#include "support/silent_listener.hpp"
#include "support/temp_dir.hpp"

namespace zub::http {
namespace {

using namespace std::chrono_literals;

// The ids of this process's threads.
std::set<std::string> thread_ids() {
  std::set<std::string> ids;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
    ids.insert(task.path().filename().string());
  return ids;
}

// The names of this process's threads.
std::multiset<std::string> thread_names() {
  std::multiset<std::string> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    names.insert(name);
  }
  return names;
}

// True once the peer of `conn` has closed its end (false after 20 s).
bool peer_closed(int conn) {
  char buffer[4096];
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{conn, POLLIN, 0};
    if (::poll(&p, 1, 100) != 1) continue;
    const ssize_t n = ::recv(conn, buffer, sizeof buffer, 0);
    if (n <= 0) return true;
  }
  return false;
}

struct OutboundThreads : ::testing::Test {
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

  HttpsClient client(std::chrono::milliseconds timeout = 20s) const {
    HttpsClientOptions options;
    options.tls.extra_ca_file = cert->cert.string();
    options.timeout = timeout;
    return HttpsClient(options);
  }
  // A request the fake platform answers, over TLS or not.
  ClientRequest answered(bool tls) const {
    return {"GET", (tls ? fake->tls_base_url() : fake->base_url()) + "/_fake/log?kind=requests", {}, ""};
  }
};

// Twenty requests in a row, plain and over TLS, on the threads the first one found.
TEST_F(OutboundThreads, RequestsInARowMakeNoThread) {
  const HttpsClient c = client();
  ASSERT_TRUE(c.send(answered(false)));
  const auto before = thread_ids();
  for (int i = 0; i < 20; ++i) {
    for (bool tls : {false, true}) {
      auto reply = c.send(answered(tls));
      ASSERT_TRUE(reply) << (tls ? "TLS: " : "plain: ") << reply.error();
      EXPECT_EQ(reply->status, 200);
    }
  }
  EXPECT_EQ(thread_ids(), before);
  const auto names = thread_names();
  EXPECT_EQ(names.count("zub-outbound"), 1u);
  EXPECT_EQ(names.count("zub-resolve"), 1u);
}

// While a request and then a connection attempt wait for a peer that never answers, the process
// has no more threads than before, and requests of other callers are answered meanwhile.
TEST_F(OutboundThreads, AWaitingRequestHoldsNoThreadAndDelaysNoOther) {
  test::SilentListener silent;
  const HttpsClient c = client();
  ASSERT_TRUE(c.send(answered(false)));

  std::atomic<bool> go{false};
  std::atomic<int> finished{0};
  std::string request_failure, connect_failure;
  std::thread waiter([&] {
    while (!go) std::this_thread::sleep_for(1ms);
    auto reply = c.send({"GET", silent.url("http"), {}, ""});
    if (!reply) request_failure = reply.error();
    ++finished;
    WsClientOptions options;
    options.connect_timeout = 20s;
    auto ws = WsConnection::connect(silent.url("ws"), options);
    if (!ws) connect_failure = ws.error();
    ++finished;
  });
  const auto before = thread_ids();
  go = true;

  const int request_conn = silent.take();
  ASSERT_GE(request_conn, 0);
  EXPECT_EQ(thread_ids(), before);
  for (bool tls : {false, true}) {
    auto reply = c.send(answered(tls));
    EXPECT_TRUE(reply) << reply.error();
  }
  EXPECT_EQ(finished, 0);
  ::close(request_conn);
  ASSERT_TRUE(test::eventually([&] { return finished == 1; }, 20s));
  EXPECT_FALSE(request_failure.empty());

  const int connect_conn = silent.take();
  ASSERT_GE(connect_conn, 0);
  EXPECT_EQ(thread_ids(), before);
  EXPECT_TRUE(c.send(answered(false)));
  EXPECT_EQ(finished, 1);
  ::close(connect_conn);
  waiter.join();
  EXPECT_FALSE(connect_failure.empty());
  EXPECT_EQ(thread_ids().size(), before.size() - 1);  // the waiter is gone
}

// A request past its time limit answers "timed out" at once, its connection is closed, and the
// client context goes on serving.
TEST_F(OutboundThreads, ATimedOutRequestIsEndedAndTheClientGoesOn) {
  test::SilentListener silent;
  auto reply = client(300ms).send({"POST", silent.url("http"), {}, "{}"});
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "timed out");
  const int conn = silent.take();
  ASSERT_GE(conn, 0);
  EXPECT_TRUE(peer_closed(conn));
  ::close(conn);
  auto later = client().send(answered(true));
  ASSERT_TRUE(later) << later.error();
  EXPECT_EQ(later->status, 200);
}

// Requests handed over without waiting: send_async returns at once, every completion comes on
// the client thread, one hanging at its peer ends "timed out" at its limit without holding up the
// others, and no thread is made for any of them.
TEST_F(OutboundThreads, RequestsHandedOverReturnAtOnceAndEndOnTheClientThread) {
  test::SilentListener silent;
  ASSERT_TRUE(client().send(answered(false)));
  const auto before = thread_ids();
  std::mutex mutex;
  std::vector<std::string> ends;  // "<thread name> <status or error>", in the order they came
  auto done = [&](Expected<ClientResponse, std::string> reply) {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    std::lock_guard lock(mutex);
    ends.push_back(std::string(name) + " " + (reply ? std::to_string(reply->status) : reply.error()));
  };
  auto count = [&] {
    std::lock_guard lock(mutex);
    return ends.size();
  };
  client(2s).send_async({"GET", silent.url("http"), {}, ""}, done);
  for (int i = 0; i < 10; ++i) client().send_async(answered(i % 2 == 0), done);
  EXPECT_EQ(thread_ids(), before);
  ASSERT_TRUE(test::eventually([&] { return count() == 11; }, 20s));
  const int conn = silent.take();
  ASSERT_GE(conn, 0);
  EXPECT_TRUE(peer_closed(conn));
  ::close(conn);
  std::lock_guard lock(mutex);
  EXPECT_EQ(std::count(ends.begin(), ends.end(), "zub-outbound 200"), 10) << testing::PrintToString(ends);
  EXPECT_EQ(ends.back(), "zub-outbound timed out");
  EXPECT_EQ(thread_ids(), before);
}

// Callers on many threads at once share the client context.
TEST_F(OutboundThreads, ManyCallersAtOnce) {
  const HttpsClient c = client();
  std::atomic<int> answered_ok{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 8; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        auto reply = c.send(answered((t + i) % 2 == 0));
        if (reply && reply->status == 200) ++answered_ok;
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(answered_ok, 80);
}

}  // namespace
}  // namespace zub::http
