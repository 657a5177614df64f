// Starting threads off the caller's path. Creating a thread costs a quarter of a millisecond or
// more on a small virtual machine, so a pool of them holds up whatever waits for its creator
// (the server's first answer): the creator starts one thread itself, so that a pool that cannot
// start fails at once, and hands the rest to a BackgroundStarter.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace zub {

class BackgroundStarter {
 public:
  BackgroundStarter() = default;
  ~BackgroundStarter() { stop(); }
  BackgroundStarter(const BackgroundStarter&) = delete;
  BackgroundStarter& operator=(const BackgroundStarter&) = delete;

  // Runs `start_threads` on a thread of its own, once the starts are not held (below). A
  // std::system_error from it (the system has no more threads to give) is logged as a warning
  // naming `what`; the threads started before it go on serving. Called at most once.
  void start(std::function<void()> start_threads, std::string what);

  // A pool of `count` threads (at least one); each call of `start_one` starts one more of them.
  struct Pool {
    std::size_t count;
    std::function<void()> start_one;
  };
  // Starts the first thread of each pool here, in order, so that a pool that cannot start fails
  // at once (the std::system_error reaches the caller), then the rest of them through `start`, in
  // the same order. Called at most once, instead of `start`.
  void start_pools(std::vector<Pool> pools, std::string what);

  // Gives up when `start_threads` has not begun yet (the starts are still held), then waits
  // for the starter thread. Before stopping what the started threads run; later calls do nothing.
  void stop();

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

// While held, the starters wait before starting their threads. The server holds them from its
// first step and lets them go a moment after it listens: thread creation competes with the rest
// of the process for its address-space lock (every page fault waits for it), and the first
// answers need only one thread of each pool. Not held unless asked.
void hold_background_starts();
// Lets the starters go once `delay` has passed (at once for zero); later calls set a new time.
void release_background_starts(std::chrono::milliseconds delay = std::chrono::milliseconds(0));

}  // namespace zub
