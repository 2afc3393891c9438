#pragma once
// The device identifier: a stable random identity sent to the control plane as "x-client-id".

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "masque/engine/error.hpp"

namespace masque::engine {

inline constexpr std::string_view DEVICE_ID_FILE = "masque-device-id";

// Reads the identifier from `path` (default: DEVICE_ID_FILE beside the executable, else in the
// temporary folder), or creates a new one (32 lower-case hex digits of a random UUID) and
// stores it there, parking it in the temporary folder when the path is not writable.
Expected<std::string> load_device_id(const std::optional<std::filesystem::path>& path);

}  // namespace masque::engine
