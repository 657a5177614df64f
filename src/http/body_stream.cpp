/*
 * Reads streamed answer bodies ahead of sending, to make a short one plain or to count its bytes,
 * and keeps a few large buffers for reuse. Both readers go through next_part, so a std::exception
 * from a source reaches them as an error text. The buffer list is the one shared state, guarded by
 * kept_mutex.
 */
#include "http/body_stream.hpp"

#include <exception>
#include <utility>
#include <vector>

#include "common/log.hpp"
#include "common/mutex.hpp"

namespace zub::http {
namespace body_stream_impl {

// One part of the source appended to `out`; an exception thrown by the source is an error too.
Expected<bool, std::string> next_part(BodySource& source, std::string& out) {
  try {
    return source.next(out);
  } catch (const std::exception& e) {
    return unexpected(std::string(e.what()));
  }
}

// Smaller buffers come from the allocator's own free blocks, which it keeps.
constexpr std::size_t kKeptPartMinimum = std::size_t{256} << 10;

Mutex kept_mutex;
std::vector<std::string> kept GUARDED_BY(kept_mutex);

Response failed(const std::string& why) {
  ZLOG_ERROR("zub::http", "an answer's body could not be made: {}", why);
  return Response::text(500, "Internal Server Error");
}

}  // namespace body_stream_impl

void settle_short_stream(Response& resp, std::size_t limit) {
  if (!resp.stream) return;
  // With the 1 MiB limit and parts of 600 KiB, two reads give 1200 KiB and the loop ends with the
  // stream still set, its start held in body.
  while (resp.body.size() < limit) {
    auto more = body_stream_impl::next_part(*resp.stream, resp.body);
    if (!more) {
      resp = body_stream_impl::failed(more.error());
      return;
    }
    if (!*more) {
      resp.stream.reset();
      return;
    }
  }
}

std::string take_part_buffer() {
  using namespace body_stream_impl;
  MutexLock lock(kept_mutex);
  if (kept.empty()) return {};
  std::string out = std::move(kept.back());
  kept.pop_back();
  return out;
}

void keep_part_buffer(std::string buffer) {
  using namespace body_stream_impl;
  // Capacity counts here, not length: room from 256 KiB to 2 MiB is kept, so one huge part cannot
  // hold its memory for good.
  if (buffer.capacity() < kKeptPartMinimum || buffer.capacity() > kKeptPartBytes) return;
  buffer.clear();
  MutexLock lock(kept_mutex);
  if (kept.size() < kKeptPartBuffers) kept.push_back(std::move(buffer));
}

Expected<std::size_t, std::string> measure_stream(Response& resp) {
  std::size_t size = resp.body.size();
  std::string part;
  while (resp.stream) {
    // Emptied for each part, so the bytes counted so far are not held; body is counted but left
    // unchanged.
    part.clear();
    ZUB_ASSIGN_OR_RETURN(const bool more, body_stream_impl::next_part(*resp.stream, part));
    size += part.size();
    if (!more) resp.stream.reset();
  }
  return size;
}

}  // namespace zub::http
