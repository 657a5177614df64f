/*
 * Lends out SQLite connections, one lease at a time. Pool::acquire wraps a connection in a
 * PooledConnection, whose destructor or move assignment sends it back through Pool::give_back to
 * `idle_`, where a later acquire finds it. `open_` counts idle, lent and opening connections
 * alike, so a return leaves it as it is.
 */
#include "db/pool.hpp"

#include "common/lease_check.hpp"

namespace zub::db {

namespace pool_impl {
constexpr std::string_view kLease = "database connection";
}

PooledConnection::PooledConnection(Pool* pool, std::unique_ptr<Connection> conn)
    : pool_(pool), conn_(std::move(conn)), owner_(lease_check::taken()) {}

void PooledConnection::give_back() {
  if (!conn_) return;
  lease_check::returned(owner_, pool_impl::kLease);
  pool_->give_back(std::move(conn_));
}

PooledConnection& PooledConnection::operator=(PooledConnection&& o) noexcept {
  if (this != &o) {
    // What this object still holds goes back to its own pool before `pool_` is overwritten.
    give_back();
    pool_ = o.pool_;
    conn_ = std::move(o.conn_);
    owner_ = o.owner_;
  }
  return *this;
}

PooledConnection::~PooledConnection() { give_back(); }

Expected<std::unique_ptr<Pool>, DbError> Pool::create(Opener opener, PoolOptions options) {
  // With no slot at all acquire could only time out, so the maximum is raised first and the
  // minimum then cut to it: 0 and 3 become 1 and 1.
  if (options.max_connections == 0) options.max_connections = 1;
  if (options.min_connections > options.max_connections) options.min_connections = options.max_connections;
  std::unique_ptr<Pool> pool(new Pool(std::move(opener), options));
  MutexLock lock(pool->mutex_);
  for (std::size_t i = 0; i < options.min_connections; ++i) {
    ZUB_ASSIGN_OR_RETURN(auto conn, pool->opener_());
    pool->idle_.push_back(std::move(conn));
    ++pool->open_;
  }
  return pool;
}

Expected<PooledConnection, DbError> Pool::acquire() {
  lease_check::before_take(pool_impl::kLease);
  MutexLock lock(mutex_);
  auto deadline = std::chrono::steady_clock::now() + options_.acquire_timeout;
  for (;;) {
    if (!idle_.empty()) {
      auto conn = std::move(idle_.back());
      idle_.pop_back();
      return PooledConnection(this, std::move(conn));
    }
    if (open_ < options_.max_connections) {
      ++open_;  // reserve the slot, open outside the lock
      lock.unlock();
      auto conn = opener_();
      if (!conn) {
        // The reserved slot is given up, and one waiter is woken because it may now open a
        // connection itself.
        lock.lock();
        --open_;
        cv_.notify_one();
        return unexpected(std::move(conn).error());
      }
      return PooledConnection(this, std::move(*conn));
    }
    // A wake-up alone proves nothing, so the loop looks again; even at the deadline a connection
    // or slot that has just come free is used.
    if (cv_.wait_until(lock.native(), deadline) == std::cv_status::timeout && idle_.empty() &&
        open_ >= options_.max_connections)
      return unexpected(DbError{DbErrorKind::connection_acquire, "Connection pool timed out", 0});
  }
}

void Pool::give_back(std::unique_ptr<Connection> conn) {
  // A connection is handed back outside any transaction, whatever its last user left behind.
  if (conn->in_transaction()) (void)conn->exec("ROLLBACK");
  {
    MutexLock lock(mutex_);
    idle_.push_back(std::move(conn));
  }
  cv_.notify_one();
}

std::size_t Pool::open_count() const {
  MutexLock lock(mutex_);
  return open_;
}

void Pool::release_idle_memory() {
  // The lock keeps these connections from being lent out meanwhile.
  MutexLock lock(mutex_);
  for (const auto& conn : idle_) (void)sqlite3_db_release_memory(conn->handle());
}

}  // namespace zub::db
