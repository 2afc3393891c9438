#pragma once
// The program's log file: "olvex.log" in the data folder, rotated to "olvex.old.log" at start-up
// when it has grown past 1 MiB, and while running when it passes 8 MiB, with every target's
// events written to it.

#include <cstdint>
#include <filesystem>

#include <spdlog/logger.h>

#include "masque/engine/error.hpp"
#include "platform/platform.hpp"

namespace olvex {

// A file strictly larger than this is rotated at the next start.
inline constexpr std::uintmax_t LOG_ROTATE_ABOVE = 1'048'576;
// A program that runs for months writes a line per connection: past this size the file is
// rotated while running too, between two lines.
inline constexpr std::uintmax_t LOG_ROTATE_WHILE_RUNNING = 8 * 1'048'576;

std::filesystem::path log_file_path(const std::filesystem::path& data_folder);

// Rotates the log when it is too large (errors ignored), then opens it for appending.
masque::engine::Expected<platform::AppendFile> prepare_log_file(const std::filesystem::path& data_folder);

// Makes `file`, the log file of `data_folder`, the only destination of log lines, with the filter
// from OLVEX_LOG. The file is rotated when a line would take it past `rotate_above` bytes.
masque::engine::Expected<void> setup_logging(const std::filesystem::path& data_folder, platform::AppendFile file,
                                             std::uintmax_t rotate_above = LOG_ROTATE_WHILE_RUNNING);

// The loggers of the desktop's targets.
spdlog::logger& desktop_log();  // "Olvex": entry, supervisor, launcher
spdlog::logger& tray_log();     // "Olvex::tray"

}  // namespace olvex
