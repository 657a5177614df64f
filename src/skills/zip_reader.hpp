// Reading a ZIP archive held in memory (libarchive): entry by entry, in the order of the local
// headers in the file, each with its cleaned path, folder and link flags and declared size,
// and a reader of its decompressed bytes that reports damage (a CRC mismatch included). Stored,
// Deflate, bzip2, LZMA, XZ and Zstandard entries are read. One reader per archive, used by one
// thread; the archive's bytes must outlive the reader.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.hpp"

struct archive;

namespace zub::skills {

struct ZipEntryInfo {
  std::string stored_name;                     // as stored, invalid UTF-8 replaced by U+FFFD
  std::vector<std::string> components;         // the cleaned path: "\" read as "/", empty, "." and ".." parts dropped
  bool is_dir = false;                         // the stored name ends with "/" or the entry says so
  bool is_link = false;                        // a symbolic or hard link
  std::optional<std::uint64_t> declared_size;  // the uncompressed size the archive states

  // The cleaned path, "/" between its components.
  std::string path() const;
};

class ZipReader {
 public:
  // Opens the archive; the error is the library's message ("Unrecognized archive format", ...).
  static Expected<std::unique_ptr<ZipReader>, std::string> open(std::string_view bytes);
  ~ZipReader();
  ZipReader(const ZipReader&) = delete;
  ZipReader& operator=(const ZipReader&) = delete;

  // The next entry, none after the last one; the error is the library's message.
  Expected<std::optional<ZipEntryInfo>, std::string> next();

  // Up to `size` decompressed bytes of the current entry, 0 at its end; a damaged or
  // unsupported entry gives the library's message, after every byte it did decompress (so a
  // caller counting bytes sees an entry larger than its header says before the size error).
  Expected<std::size_t, std::string> read(char* buffer, std::size_t size);

 private:
  explicit ZipReader(struct archive* a) : archive_(a) {}
  struct archive* archive_;      // null for an archive without entries
  const char* block_ = nullptr;  // the rest of the library's current block
  std::size_t block_left_ = 0;
  std::optional<std::string> pending_error_;  // reported once the block is handed out
};

// The path cleaning of ZipEntryInfo::components, on its own.
std::vector<std::string> clean_archive_path(std::string_view stored);

}  // namespace zub::skills
