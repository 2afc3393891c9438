#pragma once
// The two tray icon files, embedded at build time from olvex-desktop/icons/.

#include <cstdint>
#include <span>

namespace olvex::icons {

std::span<const std::uint8_t> connected();
std::span<const std::uint8_t> not_connected();

}  // namespace olvex::icons
