// launch_client: the client is spawned detached in the program folder; a failure is logged and
// shown through the tray, or in a box when there is no tray.
#include "launcher.hpp"

#include "log.hpp"
#include "platform/platform.hpp"
#include "text.hpp"
#include "tray.hpp"

namespace olvex {

void launch_client(const std::filesystem::path& program_folder) {
  const auto exe = program_folder / platform::client_executable_name();
  auto started = platform::spawn_detached(exe, program_folder);
  if (started) return;
  desktop_log().error("не удалось запустить {}: {}", path_text(exe), started.error());
  if (platform::tray_exists()) {
    post_launch_error(std::string(LAUNCH_ERROR_TEXT));
  } else {
    platform::show_error_box(LAUNCH_ERROR_TEXT);
  }
}

}  // namespace olvex
