// The strict UTF-8 decoder (no overlong forms, surrogates or code points past U+10FFFF), lossy
// decoding with U+FFFD, and trimming of Unicode white space.
#include "masque/core/text.hpp"

#include <array>

namespace masque::core {

namespace {

// Start of the well-formed sequence that ends right before `end`, if any.
std::optional<std::size_t> last_char_start(std::string_view s, std::size_t end) {
  // The decoded length must equal `back`, so a shorter character followed by stray bytes does not
  // count. For C3 A9, back = 1 sees a lone continuation byte and fails, while back = 2 decodes
  // both bytes and matches.
  for (std::size_t back = 1; back <= 4 && back <= end; ++back) {
    const std::size_t start = end - back;
    const auto step = decode_utf8(s, start);
    if (step.code_point && step.len == back) return start;
  }
  return std::nullopt;
}

}  // namespace

// Needs i < s.size(). On malformed input the length covers only the bytes that fitted so far, so
// the caller resumes at the offending byte: E2 82 41 yields length 2 without a code point, and 41
// then decodes on its own as 'A'.
Utf8Step decode_utf8(std::string_view s, std::size_t i) {
  const auto b = static_cast<std::uint8_t>(s[i]);
  if (b < 0x80) return {1, b};
  // Continuation bytes and the range of the second byte: no overlong forms, no surrogates,
  // nothing above U+10FFFF.
  std::size_t need = 0;
  std::uint8_t lo = 0x80, hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    need = 1;
  } else if (b == 0xE0) {
    need = 2, lo = 0xA0;
  } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
    need = 2;
  } else if (b == 0xED) {
    need = 2, hi = 0x9F;
  } else if (b == 0xF0) {
    need = 3, lo = 0x90;
  } else if (b >= 0xF1 && b <= 0xF3) {
    need = 3;
  } else if (b == 0xF4) {
    need = 3, hi = 0x8F;
  } else {
    return {1, std::nullopt};
  }
  // The shift leaves the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for one, two or three
  // continuation bytes. E2 82 AC builds up as 0x2, 0x82, 0x20AC.
  char32_t cp = b & (0x7F >> (need + 1));
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return {k, std::nullopt};
    const auto c = static_cast<std::uint8_t>(s[i + k]);
    const bool ok = k == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
    if (!ok) return {k, std::nullopt};
    cp = (cp << 6) | (c & 0x3F);
  }
  return {need + 1, cp};
}

bool is_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto step = decode_utf8(s, i);
    if (!step.code_point) return false;
    i += step.len;
  }
  return true;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string utf8_lossy(std::span<const std::uint8_t> bytes) {
  const std::string_view s(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto step = decode_utf8(s, i);
    if (step.code_point) {
      out.append(s.substr(i, step.len));
    } else {
      // One replacement stands for a whole malformed prefix, not for each byte. It takes three
      // bytes, so the output can outgrow the reservation.
      append_utf8(out, U'\uFFFD');
    }
    i += step.len;
  }
  return out;
}

bool is_white_space(char32_t c) {
  constexpr std::array<char32_t, 9> singles{0x20, 0x85, 0xA0, 0x1680, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  if (c >= 0x09 && c <= 0x0D) return true;
  if (c >= 0x2000 && c <= 0x200A) return true;
  for (auto s : singles)
    if (c == s) return true;
  return false;
}

// Malformed bytes stop the trim at either end and are kept. The result is a view into the caller's
// text, empty when everything is white space.
std::string_view trim_unicode_space(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    const auto step = decode_utf8(s, begin);
    if (!step.code_point || !is_white_space(*step.code_point)) break;
    begin += step.len;
  }
  std::size_t end = s.size();
  while (end > begin) {
    const auto start = last_char_start(s, end);
    if (!start || *start < begin) break;
    if (!is_white_space(*decode_utf8(s, *start).code_point)) break;
    end = *start;
  }
  return s.substr(begin, end - begin);
}

}  // namespace masque::core
