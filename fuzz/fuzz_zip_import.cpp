// The path check of the skill import: any archive is read entry by entry or refused, never a
// crash, and every entry's cleaned path stays inside the folder it is extracted to (no empty,
// "." or ".." part, no separator inside a part). Stored names alone go through the same
// cleaning.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.hpp"
#include "skills/zip_reader.hpp"

namespace {

void check_components(const std::vector<std::string>& parts) {
  for (const std::string& part : parts) {
    FUZZ_CHECK(!part.empty());
    FUZZ_CHECK(part != "." && part != "..");
    FUZZ_CHECK(part.find('/') == std::string::npos);
    FUZZ_CHECK(part.find('\\') == std::string::npos);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  check_components(zub::skills::clean_archive_path(bytes));
  auto reader = zub::skills::ZipReader::open(bytes);
  if (!reader) return 0;
  char buffer[4096];
  for (int entries = 0; entries < 1000; ++entries) {
    auto entry = (*reader)->next();
    if (!entry || !*entry) break;
    check_components((*entry)->components);
    std::uint64_t total = 0;
    for (;;) {
      auto n = (*reader)->read(buffer, sizeof buffer);
      if (!n || *n == 0) break;
      total += *n;
      if (total > (64u << 20)) break;
    }
  }
  return 0;
}
