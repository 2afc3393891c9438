// The log file: rotated at start-up, then before a line that would pass the limit (a failed
// rotation is tried again a limit later), and the sink that writes each line to it.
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

namespace {

// The open log file. Rotated to "olvex.old.log" before a line that would take it past its
// limit, so no line is lost or split; should the rotation fail (the old file held open by
// another program), the file goes on and the rotation is tried again a limit later. Used under
// the sink's lock only.
class RunningLog {
 public:
  RunningLog(fs::path folder, platform::AppendFile file, std::uintmax_t limit)
      : folder_(std::move(folder)), file_(file), limit_(limit), next_rotation_(limit) {
    std::error_code ec;
    size_ = fs::file_size(log_file_path(folder_), ec);
    if (ec) size_ = 0;
  }

  std::size_t write_some(const char* p, std::size_t n) {
    const auto written = platform::write_some(file_, p, n);
    size_ += written;
    return written;
  }

  void before_line(std::size_t n) {
    if (size_ + n > next_rotation_) rotate();
  }

 private:
  void rotate() {
    const auto current = log_file_path(folder_);
    const auto old = folder_ / "olvex.old.log";
    std::error_code ec;
    fs::remove(old, ec);
    fs::rename(current, old, ec);
    std::optional<platform::AppendFile> fresh;
    if (!ec) {
      if (auto opened = platform::open_append_shared(current)) fresh = *opened;
    }
    if (!fresh) {
      // Lines keep going to the file as it is, renamed or not.
      next_rotation_ = size_ + limit_;
      return;
    }
    platform::close_file(file_);
    file_ = *fresh;
    size_ = 0;
    next_rotation_ = limit_;
  }

  const fs::path folder_;
  platform::AppendFile file_;
  const std::uintmax_t limit_;
  std::uintmax_t size_ = 0;
  std::uintmax_t next_rotation_;
};

}  // namespace

Expected<void> setup_logging(const fs::path& data_folder, platform::AppendFile file, std::uintmax_t rotate_above) {
  try {
    // Each line goes out whole, normally in one write call, under the sink's lock, so lines
    // from different threads never interleave.
    auto log = std::make_shared<RunningLog>(data_folder, file, rotate_above);
    auto write_some = [log](const char* p, std::size_t n) { return log->write_some(p, n); };
    auto before_line = [log](std::size_t n) { log->before_line(n); };
    masque::core::log::set_sinks({masque::core::log::make_write_sink(std::move(write_some), std::move(before_line))});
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
