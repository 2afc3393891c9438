#pragma once
// Text helpers of the desktop program: UTF-8 checks and cuts by characters or UTF-16 units,
// and paths to and from UTF-8.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace olvex {

bool is_valid_utf8(std::string_view text);
// True when the text holds only white space (or nothing).
bool is_blank(std::string_view text);
// The first `n` characters (code points).
std::string first_chars(std::string_view text, std::size_t n);
// The longest prefix that takes at most `units` UTF-16 code units; a character is never split.
std::string cut_utf16_units(std::string_view text, std::size_t units);
// UTF-8 to UTF-16; invalid sequences become U+FFFD.
std::u16string to_utf16(std::string_view text);
// UTF-16 to UTF-8; nothing when the text holds an unpaired surrogate (not valid Unicode).
std::optional<std::string> from_utf16(std::u16string_view text);

std::string path_text(const std::filesystem::path& p);
std::filesystem::path path_from_utf8(std::string_view text);

}  // namespace olvex
