#include "log.hpp"

#include <exception>
#include <system_error>

#include "masque/core/log.hpp"

namespace olvex {

namespace fs = std::filesystem;
using masque::engine::Error;
using masque::engine::Expected;

fs::path log_file_path(const fs::path& data_folder) { return data_folder / "olvex.log"; }

Expected<platform::AppendFile> prepare_log_file(const fs::path& data_folder) {
  const auto current = log_file_path(data_folder);
  std::error_code ec;
  const auto size = fs::file_size(current, ec);
  if (!ec && size > LOG_ROTATE_ABOVE) {
    const auto old = data_folder / "olvex.old.log";
    // Either step may fail (the old file held open by another program); the log then simply
    // continues in the current file.
    fs::remove(old, ec);
    fs::rename(current, old, ec);
  }
  return platform::open_append_shared(current);
}

Expected<void> setup_logging(platform::AppendFile file) {
  try {
    // Each line goes out whole, normally in one write call, under the sink's lock, so lines
    // from different threads never interleave.
    auto write_some = [file](const char* p, std::size_t n) { return platform::write_some(file, p, n); };
    masque::core::log::set_sinks({masque::core::log::make_write_sink(std::move(write_some))});
    masque::core::log::set_filter_from_env();
  } catch (const std::exception& e) {
    return masque::engine::fail(e.what());
  }
  return {};
}

spdlog::logger& desktop_log() {
  static spdlog::logger& l = masque::core::log::get("Olvex");
  return l;
}

spdlog::logger& tray_log() {
  static spdlog::logger& l = masque::core::log::get("Olvex::tray");
  return l;
}

}  // namespace olvex
