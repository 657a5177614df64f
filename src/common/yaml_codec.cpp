#include "common/yaml_codec.hpp"

namespace zub::yaml {

std::string Decoder::path() const {
  std::string out;
  for (const auto& seg : path_) {
    if (seg.is_index) {
      out += '[';
      out += std::to_string(seg.index);
      out += ']';
    } else {
      if (!out.empty()) out += '.';
      out += seg.key;
    }
  }
  return out;
}

void Decoder::fail(const Node& at, std::string message) const {
  DecodeFailure f;
  f.error.message = std::move(message);
  f.error.path = path();
  f.error.place_at(at.start);
  throw f;
}

}  // namespace zub::yaml
