#include "skills/zip_reader.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <dlfcn.h>
#include <locale.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "common/utf8.hpp"

namespace zub::skills {

namespace zip_reader_impl {

// libarchive is loaded at the first archive read, not when the program starts: with the
// libraries it brings (XML, Unicode, every compression format) it would make up most of the
// start-up time of every server and command, for a feature seldom used.
struct Libarchive {
  // clang-format off
#define ZUB_ARCHIVE_FUNCTIONS(X)              \
  X(archive_error_string)                     \
  X(archive_read_new)                         \
  X(archive_read_support_format_zip_seekable) \
  X(archive_read_open_memory)                 \
  X(archive_read_free)                        \
  X(archive_read_next_header)                 \
  X(archive_read_data_block)                  \
  X(archive_entry_pathname)                   \
  X(archive_entry_pathname_utf8)              \
  X(archive_entry_filetype)                   \
  X(archive_entry_hardlink)                   \
  X(archive_entry_size_is_set)                \
  X(archive_entry_size)
  // clang-format on
#define ZUB_ARCHIVE_POINTER(name) decltype(&::name) name = nullptr;
  ZUB_ARCHIVE_FUNCTIONS(ZUB_ARCHIVE_POINTER)
#undef ZUB_ARCHIVE_POINTER
  std::string error;  // why it could not be loaded; empty when loaded
};

const Libarchive& libarchive() {
  static Libarchive lib;
  static std::once_flag once;
  std::call_once(once, [] {
    void* handle = ::dlopen("libarchive.so.13", RTLD_NOW | RTLD_LOCAL);
    if (!handle) handle = ::dlopen("libarchive.so", RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      const char* why = ::dlerror();
      lib.error = std::string("cannot load libarchive: ") + (why ? why : "unknown error");
      return;
    }
#define ZUB_ARCHIVE_LOAD(name)                                            \
  lib.name = reinterpret_cast<decltype(&::name)>(::dlsym(handle, #name)); \
  if (!lib.name && lib.error.empty()) lib.error = "cannot load libarchive: no " #name;
    ZUB_ARCHIVE_FUNCTIONS(ZUB_ARCHIVE_LOAD)
#undef ZUB_ARCHIVE_LOAD
  });
  return lib;
}
#undef ZUB_ARCHIVE_FUNCTIONS

// libarchive converts UTF-8 names to the current locale's character set; in the "C" locale a
// non-ASCII name would be lost. The calls below run in a UTF-8 locale on this thread only.
class Utf8LocaleScope {
 public:
  Utf8LocaleScope() {
    static locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    if (utf8) previous_ = ::uselocale(utf8);
  }
  ~Utf8LocaleScope() {
    if (previous_) ::uselocale(previous_);
  }
  Utf8LocaleScope(const Utf8LocaleScope&) = delete;
  Utf8LocaleScope& operator=(const Utf8LocaleScope&) = delete;

 private:
  locale_t previous_ = nullptr;
};

std::string error_of(struct archive* a, std::string_view fallback) {
  const char* text = libarchive().archive_error_string(a);
  return text && *text ? std::string(text) : std::string(fallback);
}

}  // namespace zip_reader_impl

using namespace zip_reader_impl;

std::string ZipEntryInfo::path() const {
  std::string out;
  for (const auto& c : components) {
    if (!out.empty()) out += '/';
    out += c;
  }
  return out;
}

std::vector<std::string> clean_archive_path(std::string_view stored) {
  if (auto nul = stored.find('\0'); nul != std::string_view::npos) stored = stored.substr(0, nul);
  std::vector<std::string> parts;
  std::string current;
  auto flush = [&] {
    if (!current.empty() && current != "." && current != "..") parts.push_back(decode_utf8_lossy(current));
    current.clear();
  };
  for (char c : stored) {
    if (c == '/' || c == '\\')
      flush();
    else
      current += c;
  }
  flush();
  return parts;
}

Expected<std::unique_ptr<ZipReader>, std::string> ZipReader::open(std::string_view bytes) {
  // An archive without entries is its end record alone, which libarchive does not recognise.
  if (bytes.size() == 22 && bytes.substr(0, 4) == std::string_view("PK\x05\x06", 4) &&
      bytes.substr(8, 4) == std::string_view("\0\0\0\0", 4)) {
    return std::unique_ptr<ZipReader>(new ZipReader(nullptr));
  }
  const Libarchive& lib = libarchive();
  if (!lib.error.empty()) return unexpected(lib.error);
  Utf8LocaleScope locale;
  struct archive* a = lib.archive_read_new();
  if (!a) return unexpected(std::string("out of memory"));
  lib.archive_read_support_format_zip_seekable(a);
  if (lib.archive_read_open_memory(a, bytes.data(), bytes.size()) != ARCHIVE_OK) {
    std::string message = error_of(a, "cannot open the archive");
    lib.archive_read_free(a);
    return unexpected(std::move(message));
  }
  return std::unique_ptr<ZipReader>(new ZipReader(a));
}

ZipReader::~ZipReader() {
  if (!archive_) return;
  Utf8LocaleScope locale;
  libarchive().archive_read_free(archive_);
}

Expected<std::optional<ZipEntryInfo>, std::string> ZipReader::next() {
  if (!archive_) return std::optional<ZipEntryInfo>{};
  const Libarchive& lib = libarchive();
  Utf8LocaleScope locale;
  struct archive_entry* entry = nullptr;
  block_ = nullptr;
  block_left_ = 0;
  pending_error_.reset();
  const int rc = lib.archive_read_next_header(archive_, &entry);
  if (rc == ARCHIVE_EOF) return std::optional<ZipEntryInfo>{};
  if (rc < ARCHIVE_WARN || !entry) return unexpected(error_of(archive_, "cannot read the entry header"));
  const char* name = lib.archive_entry_pathname(entry);
  if (!name) name = lib.archive_entry_pathname_utf8(entry);
  if (!name) return unexpected(error_of(archive_, "the entry has no readable name"));

  ZipEntryInfo info;
  const std::string_view stored(name);
  info.stored_name = decode_utf8_lossy(stored);
  info.components = clean_archive_path(stored);
  info.is_dir = (!stored.empty() && stored.back() == '/') || lib.archive_entry_filetype(entry) == AE_IFDIR;
  info.is_link = lib.archive_entry_filetype(entry) == AE_IFLNK || lib.archive_entry_hardlink(entry) != nullptr;
  if (lib.archive_entry_size_is_set(entry)) {
    const la_int64_t size = lib.archive_entry_size(entry);
    info.declared_size = size < 0 ? 0 : static_cast<std::uint64_t>(size);
  }
  return std::optional<ZipEntryInfo>{std::move(info)};
}

Expected<std::size_t, std::string> ZipReader::read(char* buffer, std::size_t size) {
  if (!archive_) return std::size_t{0};
  // Blocks are taken whole from the library and handed out here, so that the bytes of a block
  // that comes with an error (the end-of-entry size and CRC checks) still reach the caller, who
  // counts them against its own bounds before the error is reported.
  // An empty block that is not the end is passed over, as the library's own reads do.
  while (block_left_ == 0 && !pending_error_) {
    const Libarchive& lib = libarchive();
    Utf8LocaleScope locale;
    const void* block = nullptr;
    std::size_t length = 0;
    la_int64_t offset = 0;
    const int rc = lib.archive_read_data_block(archive_, &block, &length, &offset);
    if (rc == ARCHIVE_EOF) return std::size_t{0};
    if (rc < ARCHIVE_OK) pending_error_ = error_of(archive_, "cannot read the entry data");
    if (rc == ARCHIVE_OK || rc == ARCHIVE_WARN) {
      block_ = static_cast<const char*>(block);
      block_left_ = block ? length : 0;
    }
  }
  if (block_left_ > 0) {
    const std::size_t n = std::min(size, block_left_);
    std::memcpy(buffer, block_, n);
    block_ += n;
    block_left_ -= n;
    return n;
  }
  if (pending_error_) return unexpected(*pending_error_);
  return std::size_t{0};
}

}  // namespace zub::skills
