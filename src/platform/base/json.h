// JSON string literals.
#pragma once

#include <string>
#include <string_view>

namespace qm::base {

// Appends s as a quoted JSON string: quotes, backslashes and control
// characters escaped (\n, \r, \t, otherwise \u00XX), invalid UTF-8 bytes as
// \ufffd, U+2028 and U+2029 escaped; with escapeHTML also <, > and & as \u00XX.
void AppendJSONString(std::string& out, std::string_view s, bool escapeHTML = true);

}  // namespace qm::base
