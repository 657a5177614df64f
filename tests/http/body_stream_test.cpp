// Streamed answer bodies without a server: gzip made part by part gives the bytes of the body
// compressed whole, however the parts are cut; a short stream becomes a plain body; a failing
// source fails the answer.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "http/body_stream.hpp"
#include "http/compression.hpp"

namespace zub::http::body_stream_test {

// Gives `text` in parts of the given sizes (then the rest), failing after `fail_after` parts.
class PartsSource final : public BodySource {
 public:
  PartsSource(std::string text, std::vector<std::size_t> sizes, int fail_after = -1)
      : text_(std::move(text)), sizes_(std::move(sizes)), fail_after_(fail_after) {}
  Expected<bool, std::string> next(std::string& out) override {
    if (given_ == fail_after_) return unexpected(std::string("the source failed"));
    const std::size_t size = given_ < static_cast<int>(sizes_.size()) ? sizes_[given_] : text_.size();
    out.append(text_, at_, size);
    at_ = std::min(text_.size(), at_ + size);
    ++given_;
    return at_ < text_.size();
  }

 private:
  std::string text_;
  std::vector<std::size_t> sizes_;
  int fail_after_;
  std::size_t at_ = 0;
  int given_ = 0;
};

// Reads the rest of a streamed body into `body`, as a client joins the parts.
Expected<void, std::string> gather_stream(Response& resp) {
  while (resp.stream) {
    ZUB_ASSIGN_OR_RETURN(const bool more, resp.stream->next(resp.body));
    if (!more) resp.stream.reset();
  }
  return {};
}

Request gzip_request() {
  Request req;
  req.method = "GET";
  req.headers.add("Accept-Encoding", "gzip");
  return req;
}

std::string text_of(std::size_t size) {
  std::mt19937 rng(7);
  std::string text;
  while (text.size() < size) text += "{\"content\":\"line " + std::to_string(rng() % 1000) + " \\\"x\\\"\"},";
  text.resize(size);
  return text;
}

TEST(BodyStream, GzipMadePartByPartIsTheWholeBodyCompressed) {
  const std::string text = text_of(3 << 20);
  const std::vector<std::vector<std::size_t>> cuts = {
      {}, {1}, {0, 0, 7, 0, 65536}, {1 << 20, 1, 1 << 20}, {100, 200, 300, 400, 500, 600, 700, 800, 900}};
  for (const auto& sizes : cuts) {
    std::vector<std::size_t> parts = sizes;
    while (parts.size() < 40) parts.push_back(77777);  // the rest in parts of an odd size
    Response resp = Response::streamed(200, "application/json", std::make_shared<PartsSource>(text, parts));
    resp.body = "head:";
    compress_response(gzip_request(), resp);
    EXPECT_EQ(resp.headers.get("Content-Encoding").value_or(""), "gzip");
    ASSERT_TRUE(gather_stream(resp));
    EXPECT_TRUE(resp.body == gzip_compress("head:" + text).value()) << sizes.size() << " cuts";
  }
}

TEST(BodyStream, ShortStreamsBecomePlainBodiesAndLongOnesGoOn) {
  Response short_one = Response::streamed(200, "application/json",
                                          std::make_shared<PartsSource>(text_of(1000), std::vector<std::size_t>{10}));
  settle_short_stream(short_one);
  EXPECT_FALSE(short_one.stream);
  EXPECT_EQ(short_one.body, text_of(1000));

  const std::string text = text_of(kShortStreamLimit + 5000);
  Response long_one = Response::streamed(200, "application/json",
                                         std::make_shared<PartsSource>(text, std::vector<std::size_t>(1000, 4096)));
  settle_short_stream(long_one);
  ASSERT_TRUE(long_one.stream);
  EXPECT_GE(long_one.body.size(), kShortStreamLimit);
  Response measured = long_one;
  EXPECT_EQ(measure_stream(measured).value_or(0), text.size());
}

// The room kept for the parts of later answers comes back empty; what is kept is bounded, in
// number and in size.
TEST(BodyStream, KeptPartRoomComesBackEmptyAndIsBounded) {
  constexpr std::size_t kLarge = std::size_t{1} << 20;
  while (take_part_buffer().capacity() >= kLarge) {
  }
  std::string used(kLarge, 'x');
  const std::size_t room = used.capacity();
  keep_part_buffer(std::move(used));
  const std::string back = take_part_buffer();
  EXPECT_TRUE(back.empty());
  EXPECT_EQ(back.capacity(), room);

  keep_part_buffer(std::string(100, 'x'));
  keep_part_buffer(std::string(kKeptPartBytes + 1, 'x'));
  for (std::size_t i = 0; i < kKeptPartBuffers + 2; ++i) keep_part_buffer(std::string(kLarge, 'x'));
  std::size_t kept = 0;
  for (;;) {
    const std::string b = take_part_buffer();
    if (b.capacity() < kLarge) break;
    EXPECT_TRUE(b.empty());
    EXPECT_LE(b.capacity(), kKeptPartBytes);
    ++kept;
  }
  EXPECT_EQ(kept, kKeptPartBuffers);
}

TEST(BodyStream, AFailingSourceFailsTheAnswer) {
  Response early = Response::streamed(200, "application/json",
                                      std::make_shared<PartsSource>(text_of(5000), std::vector<std::size_t>{10}, 1));
  settle_short_stream(early);
  EXPECT_EQ(early.status, 500);
  EXPECT_FALSE(early.stream);

  Response late = Response::streamed(200, "application/json",
                                     std::make_shared<PartsSource>(text_of(5000), std::vector<std::size_t>{10}, 1));
  compress_response(gzip_request(), late);
  auto gathered = gather_stream(late);
  ASSERT_FALSE(gathered);
  EXPECT_EQ(gathered.error(), "the source failed");
}

}  // namespace zub::http::body_stream_test
