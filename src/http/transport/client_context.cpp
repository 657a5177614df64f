#include "http/transport/client_context.hpp"

#include <condition_variable>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include "common/mutex.hpp"
#include "common/thread_name.hpp"

namespace zub::http::transport {

namespace asio = boost::asio;
using tcp = boost::asio::ip::tcp;

namespace client_context_impl {

struct ClientContext {
  ClientContext() : thread([this] { run(); }) {}

  void run() {
    // Asio's resolver makes its thread at the context's first lookup, and a new thread takes
    // the name of the one that makes it: a lookup of a numeric address (no query leaves the
    // process) made here, under the resolver's name, makes that thread now.
    name_this_thread("zub-resolve");
    {
      tcp::resolver first(io);
      first.async_resolve("127.0.0.1", "0", tcp::resolver::numeric_host | tcp::resolver::numeric_service,
                          [](const boost::system::error_code&, const tcp::resolver::results_type&) {});
    }
    name_this_thread("zub-outbound");
    io.run();
  }

  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work{asio::make_work_guard(io)};
  std::thread thread;  // last: it runs `io`
};

// One lookup for a caller off the client thread, met there by its answer.
struct Lookup {
  Mutex mutex;
  std::condition_variable answered;
  std::optional<boost::system::error_code> error GUARDED_BY(mutex);  // set with the answer
  tcp::resolver::results_type results GUARDED_BY(mutex);
};

}  // namespace client_context_impl

asio::io_context& client_io() {
  // Never destroyed: requests may still be under way on it while the process ends.
  static auto* const context = new client_context_impl::ClientContext();
  return context->io;
}

Expected<tcp::resolver::results_type, std::string> resolve_before(const std::string& host, std::uint16_t port,
                                                                  std::chrono::steady_clock::time_point deadline) {
  using client_context_impl::Lookup;
  auto lookup = std::make_shared<Lookup>();
  asio::io_context& io = client_io();
  asio::post(io, [&io, lookup, host, port] {
    auto resolver = std::make_shared<tcp::resolver>(io);
    resolver->async_resolve(
        host, std::to_string(port),
        [lookup, resolver](const boost::system::error_code& ec, tcp::resolver::results_type results) {
          {
            MutexLock lock(lookup->mutex);
            lookup->error = ec;
            lookup->results = std::move(results);
          }
          lookup->answered.notify_all();
        });
  });
  MutexLock lock(lookup->mutex);
  while (!lookup->error) {
    if (lookup->answered.wait_until(lock.native(), deadline) == std::cv_status::timeout && !lookup->error)
      return unexpected(std::string("timed out"));
  }
  if (*lookup->error) return unexpected(lookup->error->message());
  return std::move(lookup->results);
}

}  // namespace zub::http::transport
