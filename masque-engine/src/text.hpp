#pragma once
// Small text helpers shared by the engine modules.

#include <string>
#include <string_view>

namespace masque::engine::detail {

// The text with every ill-formed UTF-8 sequence replaced by U+FFFD (one per maximal subpart).
std::string utf8_lossy(std::string_view bytes);
// Whether the bytes are well-formed UTF-8.
bool is_utf8(std::string_view bytes);
// The text without Unicode White_Space characters at both ends.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace masque::engine::detail
