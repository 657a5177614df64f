// The strict JSON reader: any input is read or refused with a positioned error, never a crash;
// what it reads writes back as text that reads again to the same text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/json.hpp"
#include "common/json_codec.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto tree = zub::json::parse(text);
  if (!tree) {
    (void)tree.error().to_string();
    return 0;
  }
  std::string once;
  zub::json::Writer(once).value(*tree);
  auto again = zub::json::parse(once);
  FUZZ_CHECK(again.has_value());
  std::string twice;
  zub::json::Writer(twice).value(*again);
  FUZZ_CHECK(once == twice);
  return 0;
}
