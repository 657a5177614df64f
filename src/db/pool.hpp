// A pool of SQLite connections to one database. Thread-safe: any thread may acquire; a
// PooledConnection is used by one thread at a time and goes back to the pool when destroyed.
// The pool must outlive every PooledConnection taken from it. A connection is given back on the
// thread that took it, never held across a coroutine suspension, and a thread holds at most one
// at a time (with every holder waiting for a second one the pool runs dry); debug builds check
// all three (common/lease_check.hpp).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "common/expected.hpp"
#include "common/mutex.hpp"
#include "db/error.hpp"
#include "db/sqlite.hpp"

namespace zub::db {

struct PoolOptions {
  std::size_t max_connections = 8;
  std::size_t min_connections = 1;  // opened at creation and never closed before the pool
  std::chrono::milliseconds acquire_timeout{5000};
};

class Pool;

class PooledConnection {
 public:
  PooledConnection(PooledConnection&& o) noexcept : pool_(o.pool_), conn_(std::move(o.conn_)), owner_(o.owner_) {}
  PooledConnection& operator=(PooledConnection&& o) noexcept;
  ~PooledConnection();

  Connection& operator*() const { return *conn_; }
  Connection* operator->() const { return conn_.get(); }
  Connection& get() const { return *conn_; }
  explicit operator bool() const { return conn_ != nullptr; }

 private:
  friend class Pool;
  PooledConnection(Pool* pool, std::unique_ptr<Connection> conn);
  void give_back();
  Pool* pool_;
  std::unique_ptr<Connection> conn_;
  std::thread::id owner_;  // the thread that took it
};

class Pool {
 public:
  using Opener = std::function<Expected<std::unique_ptr<Connection>, DbError>()>;

  // Opens `min_connections` connections at once; the first failure is returned.
  static Expected<std::unique_ptr<Pool>, DbError> create(Opener opener, PoolOptions options = {});

  // An idle connection, a new one while fewer than `max_connections` are open, or else the
  // first one handed back within the time-out ("Failed to acquire connection from pool:
  // Connection pool timed out"). A failure to open a new connection is returned as it is.
  Expected<PooledConnection, DbError> acquire();

  // Frees what the idle connections' page caches hold (they fill again as they are used).
  void release_idle_memory();
  std::size_t open_count() const;

 private:
  friend class PooledConnection;
  Pool(Opener opener, PoolOptions options) : opener_(std::move(opener)), options_(options) {}
  void give_back(std::unique_ptr<Connection> conn);

  Opener opener_;
  PoolOptions options_;
  mutable Mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Connection>> idle_ GUARDED_BY(mutex_);
  std::size_t open_ GUARDED_BY(mutex_) = 0;  // idle, lent out, or being opened
};

}  // namespace zub::db
