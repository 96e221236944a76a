// JSON string literals as Go's encoding/json writes them: \" \\ \n \r \t, other
// control characters and the HTML-sensitive <, > and & as \u00XX, U+2028 and U+2029
// escaped, and every byte that is not valid UTF-8 as \ufffd.
#pragma once

#include <string>
#include <string_view>

namespace base {

// Appends `s` as a quoted JSON string.
void AppendJSONString(std::string& out, std::string_view s);

}  // namespace base
