// CaptureSink keeps the level, target and message of each line; a LogCapture holds its filter while
// it lives and sets "info" again after.
#include "masque/testing/log_capture.hpp"

#include "masque/core/log.hpp"

namespace masque::testing {

// base_sink calls this with mutex_ already held, so it must not lock again. Name and payload are
// views into msg and are copied to outlive it.
void CaptureSink::sink_it_(const spdlog::details::log_msg& msg) {
  lines_.push_back({msg.level, std::string(msg.logger_name.begin(), msg.logger_name.end()),
                    std::string(msg.payload.begin(), msg.payload.end())});
}

std::vector<CaptureSink::Line> CaptureSink::lines() {
  std::lock_guard lk(mutex_);
  return lines_;
}

bool CaptureSink::contains(spdlog::level::level_enum level, std::string_view message) {
  std::lock_guard lk(mutex_);
  for (const auto& l : lines_)
    if (l.level == level && l.message == message) return true;
  return false;
}

std::size_t CaptureSink::count_containing(std::string_view part) {
  std::lock_guard lk(mutex_);
  std::size_t n = 0;
  for (const auto& l : lines_)
    if (l.message.find(part) != std::string::npos) ++n;
  return n;
}

void CaptureSink::clear() {
  std::lock_guard lk(mutex_);
  lines_.clear();
}

LogCapture::LogCapture(std::string_view directives) : sink_(std::make_shared<CaptureSink>()) {
  core::log::set_filter(directives);
  core::log::add_sink(sink_);
}

LogCapture::~LogCapture() {
  core::log::remove_sink(sink_);
  // Goes to "info" whatever the filter was before the capture.
  core::log::set_filter("info");
}

}  // namespace masque::testing
