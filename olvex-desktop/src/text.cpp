// The desktop's text helpers on the core UTF-8 decoder: an ill-formed sequence counts as one
// character (U+FFFD in UTF-16), and a lone surrogate makes UTF-16 unconvertible.
#include "text.hpp"

#include "masque/core/text.hpp"

namespace olvex {

namespace {

// Marks an ill-formed sequence in for_each_char.
constexpr char32_t ILLEGAL = 0xFFFFFFFF;

// Calls `fn(code_point, bytes_begin, bytes_end)` for each character; an ill-formed sequence
// (its maximal subpart) comes as one ILLEGAL character.
template <class Fn>
void for_each_char(std::string_view text, Fn fn) {
  for (std::size_t i = 0; i < text.size();) {
    const auto step = masque::core::decode_utf8(text, i);
    const char* start = text.data() + i;
    i += step.len;
    if (!fn(step.code_point.value_or(ILLEGAL), start, text.data() + i)) return;
  }
}

}  // namespace

bool is_valid_utf8(std::string_view text) { return masque::core::is_utf8(text); }

// Stops at the first character that is not white space; empty text counts as blank.
bool is_blank(std::string_view text) {
  bool blank = true;
  for_each_char(text, [&](char32_t c, const char*, const char*) {
    blank = masque::core::is_white_space(c);
    return blank;
  });
  return blank;
}

std::string first_chars(std::string_view text, std::size_t n) {
  std::size_t taken = 0;
  const char* cut = text.data();
  for_each_char(text, [&](char32_t, const char*, const char* after) {
    if (taken == n) return false;
    ++taken;
    cut = after;
    return true;
  });
  return std::string(text.data(), cut);
}

std::string cut_utf16_units(std::string_view text, std::size_t units) {
  std::size_t used = 0;
  const char* cut = text.data();
  for_each_char(text, [&](char32_t c, const char*, const char* after) {
    // Counts what to_utf16 would write, so a surrogate pair is never split: with "a😀" and 2 units,
    // 1 + 2 exceeds the limit and "a" remains.
    const std::size_t w = c != ILLEGAL && c > 0xFFFF ? 2 : 1;
    if (used + w > units) return false;
    used += w;
    cut = after;
    return true;
  });
  return std::string(text.data(), cut);
}

std::u16string to_utf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for_each_char(text, [&](char32_t c, const char*, const char*) {
    if (c == ILLEGAL) c = 0xFFFD;
    if (c > 0xFFFF) {
      // U+1F600 becomes 0xF600; its upper bits 0x3D give 0xD83D and its lower ten, 0x200, give
      // 0xDE00.
      c -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
    return true;
  });
  return out;
}

std::optional<std::string> from_utf16(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      // Skips the low half, already used. A surrogate without its partner falls to the next
      // branch.
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      return std::nullopt;
    }
    masque::core::append_utf8(out, c);
  }
  return out;
}

std::string path_text(const std::filesystem::path& p) {
  // u8string gives UTF-8 whatever the system's code page, which string() on Windows would not.
  const auto u = p.u8string();
  return std::string(u.begin(), u.end());
}

std::filesystem::path path_from_utf8(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

}  // namespace olvex
