/*
 * Ends a decode by throwing the current key path and the node's position, which decode_node
 * catches and returns as an Error.
 */
#include "common/yaml_codec.hpp"

namespace zub::yaml {

void Decoder::fail(const Node& at, std::string message) const {
  DecodeFailure f;
  f.error.message = std::move(message);
  f.error.path = path();
  f.error.place_at(at.start);
  throw f;
}

}  // namespace zub::yaml
