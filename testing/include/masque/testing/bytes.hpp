/*
 * Turns int lists into byte vectors and joins buffers; both operators append to a by-value copy,
 * so a named left operand stays unchanged.
 */
#pragma once
// Byte-buffer literals for wire-format tests: bytes({5, 1, 0}) + "payload".

#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

namespace masque::testing {

using Buf = std::vector<std::uint8_t>;

inline Buf bytes(std::initializer_list<int> v) {
  Buf out;
  // Keeps the low 8 bits: 256 becomes 0.
  for (int b : v) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}
inline Buf operator+(Buf a, std::string_view s) {
  a.insert(a.end(), s.begin(), s.end());
  return a;
}
inline Buf operator+(Buf a, const Buf& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace masque::testing
