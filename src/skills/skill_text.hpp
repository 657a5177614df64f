// Text helpers of the skill readers: Unicode white-space trimming, line splitting, cutting to
// a number of characters, and the lower-casing that orders skill names. Pure functions;
// thread-safe. Inputs are UTF-8; invalid bytes are kept as they are.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zub::skills {

// True for the code points with the Unicode White_Space property.
bool is_unicode_space(char32_t cp);

// The text without leading and trailing Unicode white space.
std::string_view trim_unicode(std::string_view text);

// The text without leading and trailing double-quote characters (any number of them).
std::string_view strip_double_quotes(std::string_view text);

// Lines split at LF, one CR dropped from each line's end; a final line without LF counts, an
// empty remainder after the last LF does not.
std::vector<std::string_view> split_lines(std::string_view text);

// The first `count` characters (code points) of the text.
std::string_view first_chars(std::string_view text, std::size_t count);

// Full Unicode lower case: the simple mapping of each code point, U+0130 to "i" with a
// combining dot, and a capital sigma at the end of a word to the final small sigma.
std::string lowercase_full(std::string_view text);

}  // namespace zub::skills
