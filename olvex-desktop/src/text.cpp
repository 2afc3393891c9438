#include "text.hpp"

#include <iterator>

#include <boost/locale/utf.hpp>

namespace olvex {

namespace {

namespace utf = boost::locale::utf;
using Utf8 = utf::utf_traits<char>;

// Calls `fn(code_point, bytes_begin, bytes_end)` for each character; an invalid sequence is
// reported as one utf::illegal character covering one byte.
template <class Fn>
void for_each_char(std::string_view text, Fn fn) {
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p != end) {
    const char* start = p;
    utf::code_point cp = Utf8::decode(p, end);
    if (cp == utf::illegal || cp == utf::incomplete) {
      p = start + 1;
      cp = utf::illegal;
    }
    if (!fn(cp, start, p)) return;
  }
}

bool is_white_space(utf::code_point c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  bool ok = true;
  for_each_char(text, [&](utf::code_point c, const char*, const char*) {
    ok = c != utf::illegal;
    return ok;
  });
  return ok;
}

bool is_blank(std::string_view text) {
  bool blank = true;
  for_each_char(text, [&](utf::code_point c, const char*, const char*) {
    blank = is_white_space(c);
    return blank;
  });
  return blank;
}

std::string first_chars(std::string_view text, std::size_t n) {
  std::size_t taken = 0;
  const char* cut = text.data();
  for_each_char(text, [&](utf::code_point, const char*, const char* after) {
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
  for_each_char(text, [&](utf::code_point c, const char*, const char* after) {
    const std::size_t w = c != utf::illegal && c > 0xFFFF ? 2 : 1;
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
  for_each_char(text, [&](utf::code_point c, const char*, const char*) {
    if (c == utf::illegal) c = 0xFFFD;
    if (c > 0xFFFF) {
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
    utf::code_point c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      return std::nullopt;
    }
    Utf8::encode(c, std::back_inserter(out));
  }
  return out;
}

std::string path_text(const std::filesystem::path& p) {
  const auto u = p.u8string();
  return std::string(u.begin(), u.end());
}

std::filesystem::path path_from_utf8(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

}  // namespace olvex
