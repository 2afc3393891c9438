#include "log.hpp"

#include <exception>
#include <mutex>
#include <system_error>

#include <spdlog/sinks/base_sink.h>

#include "masque/core/log.hpp"

namespace olvex {

namespace fs = std::filesystem;
using masque::engine::Error;
using masque::engine::Expected;

namespace {

// Writes each formatted line with as few write calls as the system allows (normally one),
// under the sink's lock, so lines from different threads never interleave.
class FileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit FileSink(platform::AppendFile file) : file_(file) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    const char* p = line.data();
    std::size_t left = line.size();
    while (left > 0) {
      const std::size_t n = platform::write_some(file_, p, left);
      if (n == 0) return;  // a failed log write is ignored
      p += n;
      left -= n;
    }
  }
  void flush_() override {}  // nothing is buffered

 private:
  platform::AppendFile file_;
};

}  // namespace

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
    masque::core::log::set_sinks({std::make_shared<FileSink>(file)});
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
