#include "http/transport/client_context.hpp"

#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <optional>
#include <thread>
#include <utility>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include "common/mutex.hpp"
#include "common/thread_name.hpp"
#include "http/transport/host_lookups.hpp"
#include "http/transport/outbound_transport.hpp"

namespace zub::http::transport {

namespace asio = boost::asio;
using tcp = boost::asio::ip::tcp;

namespace client_context_impl {

HostLookups& lookups() {
  // Never destroyed: look-ups may still be under way while the process ends.
  static auto* const instance = new HostLookups();
  return *instance;
}

struct ClientContext {
  ClientContext() : thread([this] { run(); }) {}

  void run() {
    name_this_thread("zub-outbound");
    // The first look-up thread waits from now on, made by this thread rather than by a caller.
    lookups().start_thread();
    // The environment's TLS settings are known now: their context is built before the first
    // request is served, so no request pays for it (a failure is reported by the requests).
    (void)client_tls_context(TlsSettings::from_environment());
    io.run();
  }

  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work{asio::make_work_guard(io)};
  std::thread thread;  // last: it runs `io`
};

// One look-up for a caller off the client thread, met there by its answer.
struct Lookup {
  Mutex mutex;
  std::condition_variable answered;
  std::optional<boost::system::error_code> error GUARDED_BY(mutex);  // set with the answer
  tcp::resolver::results_type results GUARDED_BY(mutex);
};

// The built contexts by their settings: the authority file's path, size and change time.
struct TlsContexts {
  struct Slot {
    Mutex building;  // held while the context is built, so it is built once
    std::shared_ptr<asio::ssl::context> context GUARDED_BY(building);
  };
  Mutex mutex;
  std::map<std::string, std::shared_ptr<Slot>> slots GUARDED_BY(mutex);
  std::atomic<std::size_t> built{0};
};

TlsContexts& tls_contexts() {
  static auto* const instance = new TlsContexts();
  return *instance;
}

std::string settings_key(const TlsSettings& tls) {
  if (tls.extra_ca_file.empty()) return {};
  struct stat st {};
  if (::stat(tls.extra_ca_file.c_str(), &st) != 0) return tls.extra_ca_file;
  return tls.extra_ca_file + '\n' + std::to_string(st.st_size) + '\n' + std::to_string(st.st_mtim.tv_sec) + '.' +
         std::to_string(st.st_mtim.tv_nsec) + '\n' + std::to_string(st.st_ino);
}

}  // namespace client_context_impl

asio::io_context& client_io() {
  // Never destroyed: requests may still be under way on it while the process ends.
  static auto* const context = new client_context_impl::ClientContext();
  return context->io;
}

void async_lookup(const std::string& host, std::uint16_t port,
                  std::function<void(boost::system::error_code, tcp::resolver::results_type)> done) {
  client_context_impl::lookups().lookup(
      host, port, [done = std::move(done)](const boost::system::error_code& ec, const tcp::resolver::results_type& r) {
        asio::post(client_io(), [done, ec, r] { done(ec, r); });
      });
}

Expected<tcp::resolver::results_type, std::string> resolve_before(const std::string& host, std::uint16_t port,
                                                                  std::chrono::steady_clock::time_point deadline) {
  using client_context_impl::Lookup;
  auto lookup = std::make_shared<Lookup>();
  client_context_impl::lookups().lookup(
      host, port, [lookup](const boost::system::error_code& ec, const tcp::resolver::results_type& results) {
        {
          MutexLock lock(lookup->mutex);
          lookup->error = ec;
          lookup->results = results;
        }
        lookup->answered.notify_all();
      });
  MutexLock lock(lookup->mutex);
  while (!lookup->error) {
    if (lookup->answered.wait_until(lock.native(), deadline) == std::cv_status::timeout && !lookup->error)
      return unexpected(std::string("timed out"));
  }
  if (*lookup->error) return unexpected(lookup->error->message());
  return std::move(lookup->results);
}

Expected<std::shared_ptr<asio::ssl::context>, std::string> client_tls_context(const TlsSettings& tls) {
  auto& all = client_context_impl::tls_contexts();
  std::shared_ptr<client_context_impl::TlsContexts::Slot> slot;
  {
    MutexLock lock(all.mutex);
    auto& s = all.slots[client_context_impl::settings_key(tls)];
    if (!s) s = std::make_shared<client_context_impl::TlsContexts::Slot>();
    slot = s;
  }
  MutexLock lock(slot->building);
  if (slot->context) return slot->context;
  auto made = make_client_tls_context(tls);
  if (!made) return made;
  all.built.fetch_add(1);
  slot->context = *made;
  return slot->context;
}

std::size_t client_tls_contexts_built() { return client_context_impl::tls_contexts().built.load(); }

}  // namespace zub::http::transport
