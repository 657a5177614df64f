// A ZIP archive written into memory: Deflate entries with Unix permission bits and a
// modification time given per entry, the time written as UTC clock values in the format's DOS
// date and time fields. No ZIP64: entries and the archive stay below 4 GiB, at most 65,535
// entries. One writer per archive; not thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "common/expected.hpp"

namespace zub::skills {

struct ZipEntryOptions {
  std::uint32_t unix_mode = 0644;  // permission bits; the entry is a regular file
  std::chrono::system_clock::time_point modified;
};

class ZipWriter {
 public:
  // Compresses `bytes` into a new entry named `name` ("/" between folder names). The error is
  // the writer's message.
  Expected<void, std::string> add_file(std::string_view name, std::string_view bytes, const ZipEntryOptions& options);

  // Writes the central directory and hands over the archive. The writer is spent afterwards.
  Expected<std::string, std::string> finish();

 private:
  std::string out_;      // local headers and data
  std::string central_;  // central directory records
  std::size_t entries_ = 0;
};

// Raw Deflate (no zlib or gzip wrapper) of the bytes at the default level.
Expected<std::string, std::string> deflate_raw(std::string_view bytes);

// The DOS time and date fields of a moment, read as UTC; moments before 1980 give 1980-01-01.
std::pair<std::uint16_t, std::uint16_t> dos_time_date(std::chrono::system_clock::time_point t);

}  // namespace zub::skills
