// Fixture ZIP archives written byte by byte, so tests can state every field: the compression
// method (Stored, Deflate, bzip2, LZMA, XZ, Zstandard, compressed with zlib or libarchive's
// raw writers), the declared sizes, the CRC, the name and the file-type bits.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <zlib.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace zub::skills_test {

struct FixtureEntry {
  std::string name;
  std::string data;  // the uncompressed bytes
  std::uint16_t method = 8;
  std::optional<std::uint32_t> declared_size;  // stated uncompressed size, when not the real one
  std::optional<std::uint32_t> crc;            // stated CRC, when not the real one
  std::uint32_t mode = 0100644;                // file type and permission bits
};

inline void put16(std::string& out, std::uint32_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}
inline void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

// Compresses with one of libarchive's filters through its raw format (one bare stream).
inline std::string libarchive_stream(const std::string& data, int (*add_filter)(struct archive*)) {
  struct archive* a = archive_write_new();
  archive_write_set_format_raw(a);
  if (add_filter(a) != ARCHIVE_OK) throw std::runtime_error(archive_error_string(a));
  std::string buffer(data.size() + 65536, '\0');
  size_t used = 0;
  archive_write_set_bytes_in_last_block(a, 1);
  if (archive_write_open_memory(a, buffer.data(), buffer.size(), &used) != ARCHIVE_OK) {
    throw std::runtime_error(archive_error_string(a));
  }
  struct archive_entry* e = archive_entry_new();
  archive_entry_set_pathname(e, "data");
  archive_entry_set_filetype(e, AE_IFREG);
  archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
  archive_write_header(a, e);
  archive_write_data(a, data.data(), data.size());
  archive_entry_free(e);
  archive_write_close(a);
  archive_write_free(a);
  buffer.resize(used);
  return buffer;
}

inline std::string compress(std::uint16_t method, const std::string& data) {
  switch (method) {
    case 0:
      return data;
    case 8: {
      z_stream zs{};
      deflateInit2(&zs, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
      std::string out(deflateBound(&zs, data.size()), '\0');
      zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
      zs.avail_in = static_cast<uInt>(data.size());
      zs.next_out = reinterpret_cast<Bytef*>(out.data());
      zs.avail_out = static_cast<uInt>(out.size());
      deflate(&zs, Z_FINISH);
      out.resize(zs.total_out);
      deflateEnd(&zs);
      return out;
    }
    case 9:
      return compress(8, data);  // only the method number differs; no reader here reads it
    case 12:
      return libarchive_stream(data, archive_write_add_filter_bzip2);
    case 93:
      return libarchive_stream(data, archive_write_add_filter_zstd);
    case 95:
      return libarchive_stream(data, archive_write_add_filter_xz);
    case 14: {
      // The .lzma stream is 5 property bytes, an 8-byte size and the data; ZIP wants a 2-byte
      // version, a 2-byte property length, the properties and the data.
      std::string alone = libarchive_stream(data, archive_write_add_filter_lzma);
      std::string out;
      out += '\x09';
      out += '\x14';
      put16(out, 5);
      out += alone.substr(0, 5);
      out += alone.substr(13);
      return out;
    }
  }
  throw std::runtime_error("unknown method");
}

// The archive: local headers with data, the central directory, the end record.
inline std::string make_zip(const std::vector<FixtureEntry>& entries) {
  std::string out, central;
  for (const auto& e : entries) {
    const std::string packed = compress(e.method, e.data);
    const std::uint32_t crc = e.crc.value_or(static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size()))));
    const std::uint32_t size = e.declared_size.value_or(static_cast<std::uint32_t>(e.data.size()));
    const std::uint16_t flags = e.method == 14 ? 0x0002 : 0;  // LZMA with an end marker
    const std::uint16_t version = e.method == 0 ? 10 : e.method == 8 ? 20 : 63;
    const auto offset = static_cast<std::uint32_t>(out.size());
    auto header = [&](std::string& to, bool is_central) {
      put32(to, is_central ? 0x02014b50 : 0x04034b50);
      if (is_central) put16(to, (3u << 8) | version);
      put16(to, version);
      put16(to, flags);
      put16(to, e.method);
      put16(to, 0x6000);                      // 12:00:00
      put16(to, (44u << 9) | (1u << 5) | 1);  // 2024-01-01
      put32(to, crc);
      put32(to, static_cast<std::uint32_t>(packed.size()));
      put32(to, size);
      put16(to, static_cast<std::uint32_t>(e.name.size()));
      put16(to, 0);
      if (is_central) {
        put16(to, 0);
        put16(to, 0);
        put16(to, 0);
        put32(to, e.mode << 16);
        put32(to, offset);
      }
      to += e.name;
    };
    header(out, false);
    out += packed;
    header(central, true);
  }
  const auto cd_offset = static_cast<std::uint32_t>(out.size());
  out += central;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<std::uint32_t>(entries.size()));
  put16(out, static_cast<std::uint32_t>(entries.size()));
  put32(out, static_cast<std::uint32_t>(central.size()));
  put32(out, cd_offset);
  put16(out, 0);
  return out;
}

}  // namespace zub::skills_test
