// The answer of GET /xyz/todos (the envelope of every live todo) and the one kept of it. The kept
// answer, and its gzip stream once asked for, is shared by every request while the database's
// change mark of the list reads the same (db::todo_list_mark: every committed write of the todos
// or their tag links changes it, whichever connection or program made it) and the earliest next
// run it shows has not come; writes of other tables leave it. One list is built at a time: the
// readers that come while it is being built are answered by the next build, which starts after
// they came, so no reader is given a list older than its request, and only one of them holds a
// thread while it waits. Thread-safe.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/expected.hpp"
#include "common/mutex.hpp"
#include "http/message.hpp"

namespace zub {
namespace db {
class Database;
}  // namespace db

namespace handlers {

class TodoListCache {
 public:
  // Answers up to this size are kept; a larger one is built for the readers that wait for it
  // and then dropped.
  static constexpr std::size_t kMaxKept = 32 * 1024 * 1024;

  // The answer to one list request. With `gzip` (the request accepts it) the body is the gzip
  // stream the server would have made of it, marked so. With `at_once` (http::Request::at_once)
  // it gives only the kept answer, without waiting for anything, and passes the request to the
  // pool otherwise. Without, it gives the kept answer when it holds, or else the list of a build
  // that starts after this call: its own, or one it waits for (an answer given later, when a
  // build is already being waited for by another reader).
  http::Response answer(db::Database& db, bool gzip, bool at_once);

 private:
  struct Kept;
  struct Waiter;
  using Built = Expected<std::shared_ptr<const Kept>, http::Response>;

  // Builds the list for the readers waiting, or reuses the kept one when it still holds.
  Built build(db::Database& db, bool gzip);
  Built build_or_fail(db::Database& db, bool gzip);
  // The kept answer, when it holds for a list read with change mark `mark`.
  std::shared_ptr<const Kept> kept_for(const std::optional<std::int64_t>& mark, bool gzip) REQUIRES(mutex_);

  Mutex mutex_;
  std::condition_variable build_ended_;
  std::shared_ptr<const Kept> kept_ GUARDED_BY(mutex_);
  bool building_ GUARDED_BY(mutex_) = false;
  bool next_builder_waits_ GUARDED_BY(mutex_) = false;               // a reader waits to start the next build
  std::vector<std::shared_ptr<Waiter>> waiters_ GUARDED_BY(mutex_);  // for the next build
  std::atomic<std::size_t> last_size_{0};                            // of the last list built
  std::atomic<bool> mark_unread_{false};                             // said once that the change mark cannot be read
};

}  // namespace handlers
}  // namespace zub
