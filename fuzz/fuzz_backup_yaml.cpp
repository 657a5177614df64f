// The YAML backup reader: any document is read or refused with a message, never a crash; what
// it reads writes back as a document that reads to the same data.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.hpp"
#include "models/backup_document.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto backup = zub::decode_backup_yaml(text);
  if (!backup) return 0;
  auto written = zub::encode_backup_yaml(*backup);
  FUZZ_CHECK(written.has_value());
  auto back = zub::decode_backup_yaml(*written);
  FUZZ_CHECK(back.has_value());
  FUZZ_CHECK(*back == *backup);
  return 0;
}
