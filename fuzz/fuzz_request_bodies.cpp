// The request-body decoders: the first byte picks the record, the rest is the body. A body is
// decoded or refused, never a crash; a decoded record encodes and decodes back to itself.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/json_codec.hpp"
#include "fuzz_check.hpp"
#include "models/backup_document.hpp"
#include "models/requests.hpp"

namespace {

// Shared by nine of the body kinds below; T needs a codec for both directions and an equality
// operator, as the result of the second decode is compared with the first.
template <class T>
void round_trip(std::string_view body) {
  // The input text itself is not compared with the encoded one, since spacing or key order may
  // differ; the check is on the values.
  auto value = zub::json::decode<T>(body);
  if (!value) {
    (void)value.error().to_string();
    return;
  }
  auto back = zub::json::decode<T>(zub::json::encode(*value));
  // This check comes first because the next one dereferences `back`, which holds no value when the
  // decoder refuses the encoder's own text.
  FUZZ_CHECK(back.has_value());
  FUZZ_CHECK(*back == *value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Without a first byte there is no selector, and `size - 1` below would wrap around to a huge
  // length.
  if (size == 0) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  // The remainder is 0 to 11, so `default` stands for 11 alone: a first byte of 23 gives 23 % 12 =
  // 11 and reaches the decimal parser.
  switch (data[0] % 12) {
    case 0:
      round_trip<zub::CreateTodoRequest>(body);
      break;
    case 1:
      round_trip<zub::UpdateTodoRequest>(body);
      break;
    case 2:
      round_trip<zub::UpdateTagsRequest>(body);
      break;
    case 3:
      round_trip<zub::UpdateSchedulerRequest>(body);
      break;
    case 4:
      round_trip<zub::CreateTagRequest>(body);
      break;
    case 5:
      round_trip<zub::UpdateExecutorRequest>(body);
      break;
    case 6:
      round_trip<zub::CreateTemplateRequest>(body);
      break;
    case 7:
      round_trip<zub::UpdateTemplateRequest>(body);
      break;
    case 8:
      round_trip<zub::ExecuteRequest>(body);
      break;
    case 9: {
      auto merge = zub::decode_merge_request(body);
      if (!merge) (void)merge.error().to_string();
      break;
    }
    case 10: {
      auto query = zub::parse_todo_id_query(body);
      if (!query) (void)query.error().to_string();
      (void)zub::query_pairs(body);
      break;
    }
    default: {
      auto n = zub::parse_decimal_i64(body);
      if (n) FUZZ_CHECK(*zub::parse_decimal_i64(std::to_string(*n)) == *n);
      break;
    }
  }
  return 0;
}
