// A JSON document read into a value tree as its text arrives in pieces, so that an answer of
// many megabytes is never held as text beside its tree. A long string is gathered in blocks and
// joined once its length is known, each block freed as it is copied: it costs its own size, not
// twice that. Numbers read as nlohmann's parser reads them; strings must be valid UTF-8.
// Not thread-safe; one reader per document.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/expected.hpp"

namespace zub::cli {

// The next piece of the text; an empty piece at the end. The piece stays valid until the next
// call.
using TextSource = std::function<Expected<std::string_view, std::string>()>;

// The whole document (only whitespace may follow its value); an error of the source comes back
// as it is, a malformed document as a description with its byte offset.
Expected<nlohmann::json, std::string> read_json_stream(const TextSource& source);

}  // namespace zub::cli
