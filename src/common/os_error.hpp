// Texts for operating-system error numbers, in the form the system shows them:
// "No such file or directory (os error 2)". Pure functions; thread-safe.
#pragma once

#include <string>

namespace zub {

// The description of `err` (an errno value) followed by " (os error N)".
std::string os_error_text(int err);

}  // namespace zub
