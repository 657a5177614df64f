#include "http/transport/host_lookups.hpp"

#include <exception>
#include <system_error>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>

#include "common/thread_name.hpp"

namespace zub::http::transport {

using tcp = boost::asio::ip::tcp;

HostLookups::HostLookups(Resolve resolve, std::chrono::milliseconds fresh, std::chrono::milliseconds stale)
    : resolve_(std::move(resolve)), fresh_(fresh), stale_(stale) {}

HostLookups::~HostLookups() {
  std::vector<std::thread> threads;
  {
    MutexLock lock(mutex_);
    stopping_ = true;
    threads.swap(threads_);
  }
  wake_.notify_all();
  for (auto& t : threads) t.join();
}

HostLookups::Results HostLookups::system_resolve(const std::string& host, const std::string& port,
                                                 boost::system::error_code& ec) {
  // A synchronous look-up calls the system's resolver on this thread; the context only names it.
  boost::asio::io_context io{1};
  tcp::resolver resolver(io);
  return resolver.resolve(host, port, ec);
}

void HostLookups::lookup(const std::string& host, std::uint16_t port, Done done) {
  const std::string service = std::to_string(port);
  boost::system::error_code numeric_ec;
  const auto address = boost::asio::ip::make_address(host, numeric_ec);
  if (!numeric_ec) {
    // An address needs no look-up: its one endpoint, at once.
    done({}, Results::create(tcp::endpoint(address, port), host, service));
    return;
  }
  const std::string key = host + " " + service;
  Results known;
  {
    MutexLock lock(mutex_);
    Entry& entry = entries_[key];
    const auto now = std::chrono::steady_clock::now();
    const auto age = entry.answered_at ? now - *entry.answered_at : std::chrono::steady_clock::duration::max();
    const bool usable = age < stale_;
    if (age >= fresh_ && !entry.looking) {
      // A new look-up: the callers without an answer wait for it, the others are answered now.
      entry.looking = true;
      queue_.push_back(key);
      if (idle_ == 0 && threads_.size() < kMaxThreads) start_thread_locked();
      wake_.notify_one();
    }
    if (!usable) {
      entry.waiting.push_back(std::move(done));
      return;
    }
    known = entry.results;
  }
  done({}, known);
}

void HostLookups::start_thread() {
  MutexLock lock(mutex_);
  if (threads_.empty()) start_thread_locked();
}

std::size_t HostLookups::threads() const {
  MutexLock lock(mutex_);
  return threads_.size();
}

void HostLookups::start_thread_locked() {
  try {
    threads_.emplace_back([this] { run(); });
    ++idle_;  // counted idle from the start, so the next caller does not make another
  } catch (const std::system_error&) {
    // No thread to give: the look-up waits for a thread already there, or for the next caller
    // to make the first.
  }
}

void HostLookups::run() {
  name_this_thread("zub-resolve");
  MutexLock lock(mutex_);
  for (;;) {
    while (queue_.empty() && !stopping_) wake_.wait(lock.native());
    if (queue_.empty()) return;  // stopping
    const std::string key = std::move(queue_.front());
    queue_.pop_front();
    --idle_;
    lock.unlock();
    const auto space = key.rfind(' ');
    boost::system::error_code ec;
    Results results;
    try {
      results = resolve_(key.substr(0, space), key.substr(space + 1), ec);
    } catch (const std::exception&) {
      ec = boost::asio::error::host_not_found;
    }
    lock.lock();
    ++idle_;
    Entry& entry = entries_[key];
    entry.looking = false;
    if (!ec) {
      entry.results = results;
      entry.answered_at = std::chrono::steady_clock::now();
    }
    auto waiting = std::move(entry.waiting);
    entry.waiting.clear();
    lock.unlock();
    // A failed new look-up of a host with a usable answer: its waiters (none but those who came
    // without one) get the failure; the usable answer stays for the next callers.
    for (auto& done : waiting) done(ec, results);
    lock.lock();
  }
}

}  // namespace zub::http::transport
