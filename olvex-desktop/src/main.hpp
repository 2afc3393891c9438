#pragma once
// The process entry: the start-up sequence with its fatal errors, and the pieces it is made of.

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine_port.hpp"
#include "masque/core/asio.hpp"

namespace olvex {

inline constexpr std::string_view VERSION = "1.0.0";

struct Switches {
  bool autostart = false;  // "--autostart": started by the system at logon
  bool no_client = false;  // "--no-client": do not start the client after connecting
};
// `args` without the program name. Exact, case-sensitive whole-argument matches only.
Switches parse_switches(std::span<const std::string> args);

// The data-folder candidates in their order: LOCAL_APP_DATA/Olvex (when given), then
// PROGRAM_FOLDER/olvex-data.
std::vector<std::filesystem::path> data_folder_candidates(const std::optional<std::filesystem::path>& local_app_data,
                                                          const std::filesystem::path& program_folder);
// The first candidate that exists or can be created with its parents.
Expected<std::filesystem::path> choose_data_folder(std::span<const std::filesystem::path> candidates);

using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
// MASQUE_BOOTSTRAP_URL and MASQUE_BOOTSTRAP_TOKEN when set to something other than white
// space (used exactly as given), else the built-in values; nothing when one is missing.
std::optional<BootstrapSettings> resolve_bootstrap_settings(const EnvLookup& env, std::string_view builtin_urls,
                                                            std::string_view builtin_token);
std::optional<BootstrapSettings> resolve_bootstrap_settings();

// Succeeds when a TCP listener can be bound to `addr`. While the address is in use it asks
// `ask_retry` (the Retry/Cancel question) and tries again on Retry.
Expected<void> check_port_free(const asio::ip::tcp::endpoint& addr,
                               const std::function<bool(std::string_view)>& ask_retry);

// Shows the error's chain in a message box and ends the process with exit code 1.
[[noreturn]] void show_fatal_error(const Error& error);

// The whole program; never returns.
[[noreturn]] void program_main(std::span<const std::string> args);

}  // namespace olvex
