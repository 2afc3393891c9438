#pragma once
// Log lines kept in memory for tests to look at.

#include <spdlog/sinks/base_sink.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace masque::testing {

// Keeps formatted lines (without the time stamp and level prefix) in memory.
class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  struct Line {
    spdlog::level::level_enum level;
    std::string target;
    std::string message;
  };
  std::vector<Line> lines();
  // Whether a line with exactly this level and message was captured.
  bool contains(spdlog::level::level_enum level, std::string_view message);
  // Number of captured lines whose message contains `part`.
  std::size_t count_containing(std::string_view part);
  void clear();

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override {}

 private:
  std::vector<Line> lines_;
};

// Captures every log line while alive, with the filter opened to `directives`.
class LogCapture {
 public:
  explicit LogCapture(std::string_view directives = "trace");
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  CaptureSink& operator*() { return *sink_; }
  CaptureSink* operator->() { return sink_.get(); }

 private:
  std::shared_ptr<CaptureSink> sink_;
};

}  // namespace masque::testing
