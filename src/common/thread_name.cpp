#include "common/thread_name.hpp"

#include <pthread.h>

#include <cstddef>
#include <string>

namespace zub {

void name_this_thread(std::string_view name) {
  constexpr std::size_t kMaxBytes = 15;  // the kernel's 16 with the terminating zero
  std::size_t n = name.size() < kMaxBytes ? name.size() : kMaxBytes;
  // Never end inside a UTF-8 sequence: step back over continuation bytes.
  if (n < name.size())
    while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
  const std::string cut(name.substr(0, n));
  ::pthread_setname_np(::pthread_self(), cut.c_str());
}

}  // namespace zub
