/*
 * Checks that bytes are well-formed UTF-8 and trims white space from both ends of a text. Both
 * jobs rest on one measuring helper, whose sign tells a good sequence from a bad one. Trimming
 * walks forward from the start, then backward from the end, and decodes a character once it has
 * been measured.
 */
#include "text.hpp"

#include <array>
#include <cstdint>
#include <optional>

namespace masque::engine::detail {

namespace {

// Length of the well-formed sequence starting at `i`, or the length of its maximal ill-formed
// subpart as a negative number.
int sequence_len(std::string_view s, std::size_t i) {
  const auto b = static_cast<std::uint8_t>(s[i]);
  if (b < 0x80) return 1;
  int need = 0;
  std::uint8_t lo = 0x80, hi = 0xBF;  // range of the second byte
  if (b >= 0xC2 && b <= 0xDF) {
    need = 1;
  } else if (b == 0xE0) {
    // A second byte below 0xA0 would be an overlong form: E0 9F BF would spell U+07FF, which fits
    // in two bytes.
    need = 2, lo = 0xA0;
  } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
    need = 2;
  } else if (b == 0xED) {
    // ED A0 80 would be U+D800, a surrogate, so the second byte stops at 0x9F.
    need = 2, hi = 0x9F;
  } else if (b == 0xF0) {
    need = 3, lo = 0x90;
  } else if (b >= 0xF1 && b <= 0xF3) {
    need = 3;
  } else if (b == 0xF4) {
    need = 3, hi = 0x8F;
  } else {
    return -1;
  }
  for (int k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return -k;
    const auto c = static_cast<std::uint8_t>(s[i + k]);
    const bool ok = k == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
    // The offending byte is not counted, as it may start a sequence of its own: E2 82 41 gives -2.
    if (!ok) return -k;
  }
  return need + 1;
}

// Decodes the code point of a well-formed sequence.
char32_t decode(std::string_view s, std::size_t i, int len) {
  const auto b = static_cast<std::uint8_t>(s[i]);
  if (len == 1) return b;
  // The shift keeps the lead byte's value bits: 0x1F, 0x0F or 0x07 for length 2, 3 or 4. E3 80 80
  // becomes 3, then 0xC0, then 0x3000.
  char32_t cp = b & (0x7F >> len);
  for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<std::uint8_t>(s[i + k]) & 0x3F);
  return cp;
}

bool is_white_space(char32_t c) {
  constexpr std::array<char32_t, 10> singles{0x20, 0x85, 0xA0, 0x1680, 0x2028,
                                             0x2029, 0x202F, 0x205F, 0x3000, 0x09};
  if (c >= 0x09 && c <= 0x0D) return true;
  if (c >= 0x2000 && c <= 0x200A) return true;
  for (auto s : singles)
    if (c == s) return true;
  return false;
}

// Start of the well-formed sequence that ends right before `end`, if any.
std::optional<std::size_t> last_sequence_start(std::string_view s, std::size_t end) {
  for (std::size_t back = 1; back <= 4 && back <= end; ++back) {
    const std::size_t start = end - back;
    // The length must reach exactly to `end`: in "a" followed by a stray 0x80, neither start
    // matches.
    if (sequence_len(s, start) == static_cast<int>(back)) return start;
  }
  return std::nullopt;
}

}  // namespace

bool is_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const int n = sequence_len(s, i);
    if (n < 0) return false;
    i += static_cast<std::size_t>(n);
  }
  return true;
}

std::string_view trim_unicode_space(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    const int n = sequence_len(s, begin);
    // Malformed bytes count as text, so trimming stops at them and leaves them in place.
    if (n < 0 || !is_white_space(decode(s, begin, n))) break;
    begin += static_cast<std::size_t>(n);
  }
  std::size_t end = s.size();
  while (end > begin) {
    const auto start = last_sequence_start(s, end);
    if (!start || *start < begin) break;
    if (!is_white_space(decode(s, *start, static_cast<int>(end - *start)))) break;
    end = *start;
  }
  return s.substr(begin, end - begin);
}

}  // namespace masque::engine::detail
