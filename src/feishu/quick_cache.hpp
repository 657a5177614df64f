// QuickCache<T>: a small thread-safe cache from text keys to values with an expiry instant on a
// monotonic clock (injectable for tests). At most `capacity` entries (10 by default); inserting a
// new key into a full cache first drops expired entries, then the entry that expires soonest.
// `get` hands out a copy and removes an entry it finds expired.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "common/mutex.hpp"

namespace zub::feishu {

using CacheClock = std::function<std::chrono::steady_clock::time_point()>;

template <class T>
class QuickCache {
 public:
  explicit QuickCache(std::size_t capacity = 10, CacheClock clock = {})
      : capacity_(capacity),
        clock_(clock ? std::move(clock) : CacheClock([] { return std::chrono::steady_clock::now(); })) {}

  std::optional<T> get(const std::string& key) {
    MutexLock lock(mutex_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    if (clock_() >= it->second.expires) {
      entries_.erase(it);
      return std::nullopt;
    }
    return it->second.value;
  }

  // Stores the value until now + lifetime (seconds; zero or less is already expired).
  void set(const std::string& key, T value, std::int32_t lifetime_seconds) {
    set_for(key, std::move(value), std::chrono::seconds(lifetime_seconds));
  }

  void set_for(const std::string& key, T value, std::chrono::steady_clock::duration lifetime) {
    MutexLock lock(mutex_);
    auto now = clock_();
    auto it = entries_.find(key);
    if (it == entries_.end() && entries_.size() >= capacity_) make_room(now);
    entries_[key] = Entry{std::move(value), now + lifetime};
  }

  void remove(const std::string& key) {
    MutexLock lock(mutex_);
    entries_.erase(key);
  }

  std::size_t size() const {
    MutexLock lock(mutex_);
    return entries_.size();
  }

 private:
  struct Entry {
    T value;
    std::chrono::steady_clock::time_point expires;
  };

  void make_room(std::chrono::steady_clock::time_point now) REQUIRES(mutex_) {
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (now >= it->second.expires)
        it = entries_.erase(it);
      else
        ++it;
    }
    while (!entries_.empty() && entries_.size() >= capacity_) {
      auto soonest = entries_.begin();
      for (auto it = entries_.begin(); it != entries_.end(); ++it)
        if (it->second.expires < soonest->second.expires) soonest = it;
      entries_.erase(soonest);
    }
  }

  const std::size_t capacity_;
  CacheClock clock_;
  mutable Mutex mutex_;
  std::map<std::string, Entry> entries_ GUARDED_BY(mutex_);
};

}  // namespace zub::feishu
