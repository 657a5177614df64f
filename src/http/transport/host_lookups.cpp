#include "http/transport/host_lookups.hpp"

#include <exception>
#include <system_error>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>

#include "common/thread_name.hpp"

namespace zub::http::transport {

using tcp = boost::asio::ip::tcp;

HostLookups::HostLookups(Resolve resolve) : resolve_(std::move(resolve)) {}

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
  Results kept;
  {
    MutexLock lock(mutex_);
    Entry& entry = entries_[key];
    if (!entry.looking && std::chrono::steady_clock::now() < entry.kept_until) {
      kept = entry.results;
    } else {
      entry.waiting.push_back(std::move(done));
      if (entry.looking) return;  // joins the look-up under way
      entry.looking = true;
      queue_.push_back(key);
      if (idle_ == 0 && threads_.size() < kMaxThreads) start_thread_locked();
      lock.unlock();
      wake_.notify_one();
      return;
    }
  }
  done({}, kept);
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
      entry.kept_until = std::chrono::steady_clock::now() + kKeepAnswer;
    }
    auto waiting = std::move(entry.waiting);
    entry.waiting.clear();
    lock.unlock();
    for (auto& done : waiting) done(ec, results);
    lock.lock();
  }
}

}  // namespace zub::http::transport
