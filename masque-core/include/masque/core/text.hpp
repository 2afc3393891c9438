#pragma once
// UTF-8 and white space: the one decoder every module uses.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace masque::core {

// One step of decoding at `i`: a well-formed character (its code point and its length in
// bytes), or the maximal ill-formed subpart there (its length, no code point), which a lossy
// decoder replaces by one U+FFFD.
struct Utf8Step {
  std::size_t len;
  std::optional<char32_t> code_point;
};
Utf8Step decode_utf8(std::string_view text, std::size_t i);

// Whether the bytes are well-formed UTF-8.
bool is_utf8(std::string_view bytes);
// Text with each ill-formed sequence replaced by U+FFFD.
std::string utf8_lossy(std::span<const std::uint8_t> bytes);
void append_utf8(std::string& out, char32_t code_point);

// Unicode White_Space.
bool is_white_space(char32_t code_point);
// The text without white space at both ends.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace masque::core
