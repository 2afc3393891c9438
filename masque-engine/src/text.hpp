#pragma once
// Small text helpers shared by the engine modules.

#include <string>
#include <string_view>

namespace masque::engine::detail {

// Whether the bytes are well-formed UTF-8.
bool is_utf8(std::string_view bytes);
// The text without Unicode White_Space characters at both ends.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace masque::engine::detail
