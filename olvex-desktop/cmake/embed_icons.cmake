# Writes OUT, a C++ file that holds the bytes of the two icon files CONNECTED and NOT_CONNECTED.
function(bytes_of file var)
  file(READ ${file} hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," hex "${hex}")
  string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" hex "${hex}")
  set(${var} "${hex}" PARENT_SCOPE)
endfunction()
bytes_of(${CONNECTED} connected)
bytes_of(${NOT_CONNECTED} not_connected)
file(WRITE ${OUT}.tmp "// Generated from olvex-desktop/icons by embed_icons.cmake.
#include \"icons.hpp\"

namespace olvex::icons {
namespace {
const std::uint8_t CONNECTED[] = {
${connected}};
const std::uint8_t NOT_CONNECTED[] = {
${not_connected}};
}  // namespace
std::span<const std::uint8_t> connected() { return CONNECTED; }
std::span<const std::uint8_t> not_connected() { return NOT_CONNECTED; }
}  // namespace olvex::icons
")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
