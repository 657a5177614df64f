// Host name look-ups of the outbound clients that never queue one caller behind another's slow
// look-up: a numeric address is answered at once without a look-up; an answer is fresh for a
// minute and then, for ten more, still given at once while a new look-up runs beside it (a slow
// or failing name server holds no caller that has an answer); callers asking for a host already
// being looked up without one share that look-up; and different hosts are looked up side by side
// on a few threads of their own ("zub-resolve", one made when a look-up finds none idle, at most
// kMaxThreads, living as long as the object). A look-up that hangs holds only its thread and the
// callers of its own host that have no answer yet.
// Thread-safe: lookup may be called from any thread; `done` is called on a look-up thread, or on
// the caller's before lookup returns when the answer is at hand, and must not block. Internal to
// src/http/transport; includes Asio.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "common/mutex.hpp"

namespace zub::http::transport {

class HostLookups {
 public:
  using Results = boost::asio::ip::tcp::resolver::results_type;
  using Done = std::function<void(const boost::system::error_code&, const Results&)>;
  // The blocking look-up itself (the system's resolver unless a test gives another).
  using Resolve = std::function<Results(const std::string& host, const std::string& port, boost::system::error_code&)>;

  static constexpr std::size_t kMaxThreads = 4;
  static constexpr std::chrono::seconds kFresh{60};        // an answer is used without a new look-up
  static constexpr std::chrono::seconds kStale{60 + 600};  // and then while a new one runs

  // `fresh` and `stale` as kFresh and kStale (shorter ones for tests).
  explicit HostLookups(Resolve resolve = system_resolve, std::chrono::milliseconds fresh = kFresh,
                       std::chrono::milliseconds stale = kStale);
  ~HostLookups();  // waits for look-ups under way to end
  HostLookups(const HostLookups&) = delete;
  HostLookups& operator=(const HostLookups&) = delete;

  void lookup(const std::string& host, std::uint16_t port, Done done);

  // Makes the first look-up thread now (so a later look-up finds it waiting).
  void start_thread();

  std::size_t threads() const;

  static Results system_resolve(const std::string& host, const std::string& port, boost::system::error_code& ec);

 private:
  struct Entry {
    bool looking = false;       // a look-up is queued or under way
    std::vector<Done> waiting;  // callers of the look-up under way
    Results results;            // the last answer, from `answered_at`
    std::optional<std::chrono::steady_clock::time_point> answered_at;
  };

  void start_thread_locked() REQUIRES(mutex_);
  void run();

  const Resolve resolve_;
  const std::chrono::milliseconds fresh_;
  const std::chrono::milliseconds stale_;
  mutable Mutex mutex_;
  std::condition_variable wake_;
  std::map<std::string, Entry> entries_ GUARDED_BY(mutex_);  // by "host port"
  std::deque<std::string> queue_ GUARDED_BY(mutex_);         // keys to look up, in order
  std::vector<std::thread> threads_ GUARDED_BY(mutex_);
  std::size_t idle_ GUARDED_BY(mutex_) = 0;  // threads waiting for a look-up
  bool stopping_ GUARDED_BY(mutex_) = false;
};

}  // namespace zub::http::transport
