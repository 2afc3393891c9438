#pragma once
// Starts the messenger client from the program folder. The client is independent: it is
// neither waited for, nor watched, nor stopped.

#include <filesystem>
#include <string_view>

namespace olvex {

inline constexpr std::string_view LAUNCH_ERROR_TEXT = "Не удалось запустить клиент. Переустановите Olvex с сайта.";

// Starts the client; a failure is logged and shown to the user (through the tray when it
// runs, otherwise in a box right here).
void launch_client(const std::filesystem::path& program_folder);

}  // namespace olvex
