/*
 * Builds a ZIP archive in two growing strings. Each added file is compressed in memory and then
 * described twice, by a local header in front of its data and by a central directory record that
 * holds the header's offset. Those offsets count from the start of the first string, so finish
 * puts the directory behind it and closes with the end record. Sizes are checked before they are
 * narrowed to the 16-bit and 32-bit fields.
 */
#include "skills/zip_writer.hpp"

#include <time.h>
#include <zlib.h>

#include <limits>

namespace zub::skills {

namespace zip_writer_impl {

// Low byte first, as ZIP stores its numbers: 0x1234 becomes the bytes 34 12. Bits above the lower
// 16 are dropped, so callers check ranges beforehand.
void put16(std::string& out, std::uint32_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}

void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

// One below 0xFFFFFFFF, which ZIP reserves in 32-bit fields as the sign that the real value is in
// a ZIP64 record.
constexpr std::uint64_t kMax32 = 0xFFFFFFFEu;

bool is_ascii(std::string_view s) {
  for (char c : s) {
    // Where char is signed, bytes from 0x80 up are negative and would never pass the comparison
    // without the cast.
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

}  // namespace zip_writer_impl

using namespace zip_writer_impl;

// The size is narrowed to zlib's uInt, so the input must fit it; add_file checks this before
// calling.
Expected<std::string, std::string> deflate_raw(std::string_view bytes) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return unexpected(std::string("deflate initialisation failed"));
  }
  std::string out;
  // deflateBound gives room for the worst case, so a single Z_FINISH call can complete the stream
  // and any result but Z_STREAM_END is a failure.
  out.resize(deflateBound(&zs, static_cast<uLong>(bytes.size())));
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  zs.avail_in = static_cast<uInt>(bytes.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  const auto written = zs.total_out;
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return unexpected(std::string("deflate failed"));
  out.resize(written);
  return out;
}

std::pair<std::uint16_t, std::uint16_t> dos_time_date(std::chrono::system_clock::time_point t) {
  const time_t seconds = std::chrono::system_clock::to_time_t(t);
  struct tm tm {};
  if (!::gmtime_r(&seconds, &tm) || tm.tm_year < 80) return {0, (1 << 5) | 1};
  // Seconds are stored halved to fit five bits: 13:45:31 gives 13 << 11 | 45 << 5 | 15 = 28079,
  // which reads back as 13:45:30.
  const auto time = static_cast<std::uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
  const auto date = static_cast<std::uint16_t>(((tm.tm_year - 80) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
  return {time, date};
}

// Every check that can refuse the file comes before the first append, so after an error the writer
// still holds exactly its earlier entries.
Expected<void, std::string> ZipWriter::add_file(std::string_view name, std::string_view bytes,
                                                const ZipEntryOptions& options) {
  if (name.size() > 0xFFFF) return unexpected(std::string("entry name too long: ") + std::string(name));
  if (bytes.size() > kMax32 || bytes.size() > std::numeric_limits<uInt>::max()) {
    return unexpected("file too large for a ZIP archive without ZIP64: " + std::string(name));
  }
  if (entries_ >= 0xFFFF) return unexpected(std::string("too many entries for a ZIP archive without ZIP64"));
  ZUB_ASSIGN_OR_RETURN(auto data, deflate_raw(bytes));
  const std::uint64_t offset = out_.size();
  // 30 is the length of the fixed part of the local header written below. The directory is not
  // counted here; finish checks it.
  if (offset + data.size() + 30 + name.size() > kMax32) {
    return unexpected(std::string("archive too large for a ZIP archive without ZIP64"));
  }
  const auto crc = static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
  const auto [dos_time, dos_date] = dos_time_date(options.modified);
  const std::uint32_t flags = is_ascii(name) ? 0 : 0x0800;  // names in UTF-8

  // CRC and both sizes are already known, so they go straight into the header and no data
  // descriptor has to follow the data.
  put32(out_, 0x04034b50);
  put16(out_, 20);  // version needed: Deflate
  put16(out_, flags);
  put16(out_, 8);  // Deflate
  put16(out_, dos_time);
  put16(out_, dos_date);
  put32(out_, crc);
  put32(out_, static_cast<std::uint32_t>(data.size()));
  put32(out_, static_cast<std::uint32_t>(bytes.size()));
  put16(out_, static_cast<std::uint32_t>(name.size()));
  put16(out_, 0);
  out_ += name;
  out_ += data;

  put32(central_, 0x02014b50);
  put16(central_, (3u << 8) | 20);  // made on Unix
  put16(central_, 20);
  put16(central_, flags);
  put16(central_, 8);
  put16(central_, dos_time);
  put16(central_, dos_date);
  put32(central_, crc);
  put32(central_, static_cast<std::uint32_t>(data.size()));
  put32(central_, static_cast<std::uint32_t>(bytes.size()));
  put16(central_, static_cast<std::uint32_t>(name.size()));
  put16(central_, 0);  // extra
  put16(central_, 0);  // comment
  put16(central_, 0);  // disk
  put16(central_, 0);  // internal attributes
  // The upper half carries the Unix mode with the regular-file bit: 0644 becomes 0100644, or
  // 0x81A4, shifted up to 0x81A40000.
  put32(central_, (0100000u | (options.unix_mode & 07777)) << 16);
  put32(central_, static_cast<std::uint32_t>(offset));
  central_ += name;
  ++entries_;
  return {};
}

Expected<std::string, std::string> ZipWriter::finish() {
  const std::uint64_t cd_offset = out_.size();
  if (cd_offset + central_.size() > kMax32) {
    return unexpected(std::string("archive too large for a ZIP archive without ZIP64"));
  }
  std::string out = std::move(out_);
  out += central_;
  // Without entries the result is this 22-byte record alone, the form ZipReader::open recognises
  // by itself.
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<std::uint32_t>(entries_));
  put16(out, static_cast<std::uint32_t>(entries_));
  put32(out, static_cast<std::uint32_t>(central_.size()));
  put32(out, static_cast<std::uint32_t>(cd_offset));
  put16(out, 0);
  // A moved-from string has unspecified content, so it is cleared explicitly; `central_` had to
  // stay full until its size was written.
  out_.clear();
  central_.clear();
  entries_ = 0;
  return out;
}

}  // namespace zub::skills
