/*
 * Decides whether an answer goes out as gzip and compresses it. compress_response applies the
 * tests, then either wraps a streamed body in a GzipSource or sends a whole one through
 * gzip_compress; both feed a GzipStream, which must be told which input is the last.
 * app_impl::finish runs settle_short_stream first, so a short stream is already plain here.
 */
#include "http/compression.hpp"

#include <charconv>
#include <optional>

#include <zlib.h>

#include "http/body_stream.hpp"

namespace zub::http {
namespace compression_impl {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The weight of one list item ("gzip;q=0.5"): 1 without a q parameter, 0 for a bad one.
double weight(std::string_view params) {
  double q = 1.0;
  while (!params.empty()) {
    auto semi = params.find(';');
    std::string_view p = trim(params.substr(0, semi));
    params = semi == std::string_view::npos ? std::string_view() : params.substr(semi + 1);
    if (p.size() >= 2 && (p[0] == 'q' || p[0] == 'Q') && p[1] == '=') {
      std::string_view v = trim(p.substr(2));
      double parsed = 0;
      auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), parsed);
      // The whole value must be used up: "0.5x" stops at x and weighs 0. A bad q ends the scan at
      // once, while of several good ones the last counts.
      if (ec != std::errc() || ptr != v.data() + v.size() || parsed < 0 || parsed > 1) return 0;
      q = parsed;
    }
  }
  return q;
}

// One gzip stream, fed part by part. deflate's output does not depend on how its input is cut or
// how much room each step gets, so the bytes are the same however the body arrives.
class GzipStream {
 public:
  GzipStream() {
    // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own.
    ready_ = deflateInit2(&zs_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~GzipStream() {
    if (ready_) deflateEnd(&zs_);
  }
  // A copy would share the zlib state behind zs_, and both destructors would try to end it.
  GzipStream(const GzipStream&) = delete;
  GzipStream& operator=(const GzipStream&) = delete;

  bool ready() const { return ready_; }

  // Appends to `out` what `input` (under 4 GiB) adds to the stream; `last` ends it.
  Expected<void, std::string> add(std::string_view input, bool last, std::string& out) {
    if (!ready_) return unexpected(std::string("zlib could not start a gzip stream"));
    const int flush = last ? Z_FINISH : Z_NO_FLUSH;
    zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    zs_.avail_in = static_cast<uInt>(input.size());
    for (;;) {
      const std::size_t before = out.size();
      // Room for half the input left, at least 16 KiB: 1 MiB of input gets 512 KiB, 10 bytes get
      // 16384. Too little only costs another turn.
      const std::size_t room = std::max<std::size_t>(zs_.avail_in / 2, std::size_t{1} << 14);
      out.resize(before + room);
      zs_.next_out = reinterpret_cast<Bytef*>(out.data() + before);
      zs_.avail_out = static_cast<uInt>(room);
      const int rc = deflate(&zs_, flush);
      out.resize(before + room - zs_.avail_out);
      if (rc == Z_STREAM_ERROR) return unexpected(std::string("zlib failed while compressing"));
      // Without last, a full output buffer may mean that deflate still holds bytes, so both tests
      // are needed; with last, only Z_STREAM_END shows that the trailer is written. Z_BUF_ERROR is
      // no failure here, just a step without progress.
      if (last ? rc == Z_STREAM_END : zs_.avail_in == 0 && zs_.avail_out != 0) return {};
    }
  }

 private:
  z_stream zs_{};
  bool ready_ = false;
};

// The gzip stream of a streamed body (its `body` first, then its source's parts), made part by
// part: the same bytes gzip_compress gives of the whole body.
class GzipSource final : public BodySource {
 public:
  GzipSource(std::string head, std::shared_ptr<BodySource> rest) : head_(std::move(head)), rest_(std::move(rest)) {}

  Expected<bool, std::string> next(std::string& out) override {
    if (done_) return false;
    bool last = false;
    std::string_view input;
    // The head is never the last input, since the source has yet to report its end; even an empty
    // head takes up this first call.
    if (!head_taken_) {
      head_taken_ = true;
      input = head_;
    } else {
      part_.clear();
      ZUB_ASSIGN_OR_RETURN(const bool more, rest_->next(part_));
      last = !more;
      input = part_;
    }
    ZUB_TRY(stream_.add(input, last, out));
    // Freed only after add, which reads the head through input; swap gives back the memory that
    // clear could keep.
    if (head_taken_ && !head_.empty()) std::string().swap(head_);
    if (last) done_ = true;
    return !last;
  }

 private:
  GzipStream stream_;
  bool done_ = false;
  bool head_taken_ = false;
  std::string head_;
  std::string part_;
  std::shared_ptr<BodySource> rest_;
};

}  // namespace compression_impl

bool accepts_gzip(std::string_view accept_encoding) {
  // -1 means the coding was not named, which differs from weight 0: "gzip;q=0, *" is refused
  // though * weighs 1, and "br, *;q=0.1" is accepted.
  double gzip_q = -1;
  double star_q = -1;
  while (!accept_encoding.empty()) {
    auto comma = accept_encoding.find(',');
    std::string_view item = accept_encoding.substr(0, comma);
    accept_encoding = comma == std::string_view::npos ? std::string_view() : accept_encoding.substr(comma + 1);
    auto semi = item.find(';');
    std::string_view coding = compression_impl::trim(item.substr(0, semi));
    double q = compression_impl::weight(semi == std::string_view::npos ? std::string_view() : item.substr(semi + 1));
    if (iequals(coding, "gzip") || iequals(coding, "x-gzip"))
      gzip_q = std::max(gzip_q, q);
    else if (coding == "*")
      star_q = std::max(star_q, q);
  }
  if (gzip_q >= 0) return gzip_q > 0;
  return star_q > 0;
}

std::optional<std::string> gzip_compress(std::string_view data) {
  compression_impl::GzipStream stream;
  if (!stream.ready()) return std::nullopt;
  std::string out;
  constexpr std::size_t kChunk = 1 << 30;  // zlib counts its input in 32 bits
  std::size_t offset = 0;
  // Runs once even for empty data, so that the stream is still finished. 2.5 GiB goes in as 1, 1
  // and 0.5 GiB, with last set on the third.
  do {
    const std::size_t take = std::min(kChunk, data.size() - offset);
    offset += take;
    if (!stream.add(data.substr(offset - take, take), offset == data.size(), out)) return std::nullopt;
  } while (offset < data.size());
  return out;
}

bool request_accepts_gzip(const Request& req) {
  std::string accept;
  for (std::string_view v : req.headers.get_all("Accept-Encoding")) {
    if (!accept.empty()) accept += ',';
    accept += v;
  }
  return accepts_gzip(accept);
}

void mark_gzip(Response& resp) {
  resp.headers.set("Content-Encoding", "gzip");
  // An earlier length would count the uncompressed bytes; for HEAD, finish sets the new one
  // afterwards.
  resp.headers.remove("Content-Length");
}

void compress_response(const Request& req, Response& resp) {
  if (!resp.stream && resp.body_view().size() < kCompressMinSize) return;
  if (resp.headers.has("Content-Encoding")) return;
  if (!request_accepts_gzip(req)) return;
  if (auto type = resp.headers.get("Content-Type")) {
    std::string_view t = *type;
    if (t.starts_with("application/grpc") || t.starts_with("text/event-stream")) return;
    if (t.starts_with("image/") && t != "image/svg+xml") return;
  }
  if (resp.stream) {
    resp.stream = std::make_shared<compression_impl::GzipSource>(std::move(resp.body), std::move(resp.stream));
    // A moved-from string has no certain content, and body goes ahead of the stream, so anything
    // left in it would stand uncompressed before the gzip bytes.
    resp.body.clear();
    mark_gzip(resp);
    return;
  }
  auto compressed = gzip_compress(resp.body_view());
  if (!compressed) return;  // sent as it is
  resp.body = std::move(*compressed);
  resp.shared_body.reset();
  mark_gzip(resp);
}

}  // namespace zub::http
