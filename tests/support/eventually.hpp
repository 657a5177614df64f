// Waiting for a condition that another thread or process makes true: the one polling loop of
// the tests. Limits are generous on purpose (a loaded machine may be slow); a condition that
// holds returns at once.
#pragma once

#include <chrono>
#include <thread>

namespace zub::test {

// True once `done()` holds, checked every `poll` until `limit` has passed; then false (after
// one last check).
template <class F>
bool eventually(F&& done, std::chrono::milliseconds limit = std::chrono::seconds(15),
                std::chrono::milliseconds poll = std::chrono::milliseconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return done();
    std::this_thread::sleep_for(poll);
  }
  return true;
}

}  // namespace zub::test
