#include <gtest/gtest.h>

#include <malloc.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "common/memory_return.hpp"

namespace zub::memory_return_test {

// Trims asked for from many threads at once, while others allocate and free: every call returns
// (a call during a trim only has that trim run again) and the heap stays sound.
TEST(MemoryReturn, ConcurrentTrimsAllReturn) {
  configure_allocator();
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        std::vector<std::string> blocks;
        for (int k = 0; k < 16; ++k) blocks.emplace_back(static_cast<std::size_t>(64 * 1024 * (k + 1)), char('a' + t));
        for (const auto& b : blocks) ASSERT_EQ(b.back(), char('a' + t));
        blocks.clear();
        return_free_memory(i % 2 ? 2 * 1024 * 1024 : 512);  // every other call is below the size that trims
      }
      done.fetch_add(1);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(done.load(), 8);
  // The allocator is still usable afterwards.
  std::string big(8 * 1024 * 1024, 'z');
  EXPECT_EQ(big[big.size() / 2], 'z');
}

}  // namespace zub::memory_return_test
