// Answer bodies made as they are sent: a source gives the body part by part (read from the
// database, say), so that an answer far larger than what the server should hold at once is never
// held whole. The transport asks for each part on the worker pool, writes it, and only then asks
// for the next. A source is used by one thread at a time (the transport hands it from one pool
// thread to the next between parts); the helpers below are stateless, except the kept part
// buffers, which any thread may take and give back.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "common/expected.hpp"
#include "http/message.hpp"

namespace zub::http {

class BodySource {
 public:
  virtual ~BodySource() = default;
  // Appends the next part of the body to `out` (it may append nothing); false once the body is
  // complete and nothing more follows. May block (it runs on a worker thread), but holds nothing
  // that others wait for between calls: a source may wait long for its next call, or never get
  // one (the client went away). An error leaves the body unfinished; its text says why.
  virtual Expected<bool, std::string> next(std::string& out) = 0;
};

// An answer whose streamed body comes to fewer than `limit` bytes is turned into a plain one
// (the whole body in `body`, sent with its length, as any other answer); a longer one keeps
// streaming after what was read so far, which stays in `body`. A source that fails before
// `limit` gives the plain-text 500 answer.
inline constexpr std::size_t kShortStreamLimit = std::size_t{1} << 20;
void settle_short_stream(Response& resp, std::size_t limit = kShortStreamLimit);

// Room for the parts of streamed answers, kept from one answer to the next. A part is about a
// megabyte; room of that size taken afresh from the system has every one of its pages faulted in
// again as it is written, which costs more than making the part. `take_part_buffer` gives an
// empty string with such room when one is kept (else an empty one); `keep_part_buffer` keeps a
// buffer of that order of size (at most kKeptPartBuffers of them, each of at most
// kKeptPartBytes of room) and drops any other.
inline constexpr std::size_t kKeptPartBuffers = 2;
inline constexpr std::size_t kKeptPartBytes = std::size_t{2} << 20;
std::string take_part_buffer();
void keep_part_buffer(std::string buffer);

// The size of the whole body (`body` and what the source still gives), read to the end and
// dropped: the Content-Length of the answer to a HEAD request.
Expected<std::size_t, std::string> measure_stream(Response& resp);

}  // namespace zub::http
