/*
 * Checks thread naming by having a fresh thread name itself and read the name back through
 * pthreads, which leaves the test runner's own thread name alone.
 */
#include "common/thread_name.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <string>
#include <thread>

namespace zub {
namespace {

std::string name_seen_in_thread(std::string_view given) {
  std::string seen;
  std::thread t([&] {
    name_this_thread(given);
    // Linux keeps at most 16 bytes of name with the terminator, so 64 leaves room to show a wrong
    // cut.
    char buf[64] = {};
    ::pthread_getname_np(::pthread_self(), buf, sizeof buf);
    seen = buf;
  });
  t.join();
  return seen;
}

TEST(ThreadName, NamesTheCallingThreadCutAtFifteenBytesOnACharacterStart) {
  struct Case {
    std::string given, seen;
  } cases[] = {
      {"zub-io", "zub-io"},
      {"exactly15bytes!", "exactly15bytes!"},
      {"a-name-longer-than-fifteen", "a-name-longer-t"},
      // "é" is two bytes: bytes 14-15 would split it, so it goes whole.
      {"fourteen-bytesé", "fourteen-bytes"},
  };
  for (const auto& c : cases) EXPECT_EQ(name_seen_in_thread(c.given), c.seen) << c.given;
}

}  // namespace
}  // namespace zub
