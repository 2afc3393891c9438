// The logger registry: the directive parser (a bad filter is refused and changes nothing), the line
// layout with the level right-aligned, and the sink that writes each whole line.
#include "masque/core/log.hpp"

#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/dist_sink.h>

#include "platform/fd_write.hpp"

namespace masque::core::log {

namespace {

using spdlog::level::level_enum;

struct Filter {
  level_enum fallback = level_enum::info;
  // Target prefix -> level; the longest matching prefix wins.
  std::map<std::string, level_enum, std::less<>> targets;

  level_enum level_for(std::string_view target) const {
    std::optional<level_enum> best;
    std::size_t best_len = 0;
    for (const auto& [name, lvl] : targets) {
      // A name covers itself and whatever follows it after "::", so `net` covers `net::tcp` but
      // not `network`. With `net=warn,net::tcp=trace`, the target `net::tcp::x` gets trace.
      const bool covers = target == name || (target.size() > name.size() + 1 && target.starts_with(name) &&
                                             target.substr(name.size(), 2) == "::");
      if (covers && (!best || name.size() >= best_len)) {
        best = lvl;
        best_len = name.size();
      }
    }
    return best.value_or(fallback);
  }
};

// Matches exact lower-case words only; an empty result means an unknown word, which is different
// from `off`.
std::optional<level_enum> parse_level(std::string_view s) {
  if (s == "trace") return level_enum::trace;
  if (s == "debug") return level_enum::debug;
  if (s == "info") return level_enum::info;
  if (s == "warn") return level_enum::warn;
  if (s == "error") return level_enum::err;
  if (s == "off") return level_enum::off;
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Parses comma-separated items: a bare level sets the fallback, `target=level` adds an entry.
// `warn, net=debug` gives fallback warn and net at debug. Empty items are skipped, a repeated
// target keeps its last level, and one bad item rejects the whole text.
std::optional<Filter> parse_filter(std::string_view text) {
  Filter f;
  while (!text.empty()) {
    const auto comma = text.find(',');
    auto item = trim(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    if (item.empty()) continue;
    const auto eq = item.find('=');
    if (eq == std::string_view::npos) {
      if (auto lvl = parse_level(item)) {
        f.fallback = *lvl;
      } else {
        return std::nullopt;
      }
      continue;
    }
    auto target = trim(item.substr(0, eq));
    auto lvl = parse_level(trim(item.substr(eq + 1)));
    if (target.empty() || !lvl) return std::nullopt;
    f.targets[std::string(target)] = *lvl;
  }
  return f;
}

class LineFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    using namespace std::chrono;
    const auto t = msg.time;
    const auto secs = time_point_cast<seconds>(t);
    const auto micros = duration_cast<microseconds>(t - secs).count();
    // The date and time to the second, remade once a second: gmtime takes a process-wide lock.
    if (secs != second_) {
      const std::tm tm = fmt::gmtime(system_clock::to_time_t(secs));
      second_text_.clear();
      fmt::format_to(std::back_inserter(second_text_), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
      second_ = secs;
    }
    dest.append(second_text_.data(), second_text_.data() + second_text_.size());
    fmt::format_to(std::back_inserter(dest), ".{:06}Z {} ", micros, level_text(msg.level));
    dest.append(msg.payload.begin(), msg.payload.end());
    dest.push_back('\n');
  }
  std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<LineFormatter>(); }

 private:
  // A sink calls its formatter under its own lock, so these need none.
  std::chrono::sys_seconds second_ = std::chrono::sys_seconds::min();
  std::string second_text_;

  // Names are padded to five characters so that messages line up; critical takes the default
  // branch and prints as ERROR.
  static std::string_view level_text(level_enum l) {
    switch (l) {
      case level_enum::trace:
        return "TRACE";
      case level_enum::debug:
        return "DEBUG";
      case level_enum::info:
        return " INFO";
      case level_enum::warn:
        return " WARN";
      default:
        return "ERROR";
    }
  }
};

class WriteSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  WriteSink(std::function<std::size_t(const char*, std::size_t)> write_some,
            std::function<void(std::size_t)> before_line)
      : write_some_(std::move(write_some)), before_line_(std::move(before_line)) {}

 protected:
  // The base sink holds its mutex during this call, so lines from several threads do not mix, and
  // neither callback may log to this same sink. `before_line_` gets the full size, newline
  // included, before the first byte is written.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    if (before_line_) before_line_(buf.size());
    const char* p = buf.data();
    std::size_t left = buf.size();
    // A write may be partial: if 60 of 100 bytes are taken, the loop goes on with the other 40.
    // The callback must not return more than `left`, which is unsigned.
    while (left > 0) {
      const std::size_t n = write_some_(p, left);
      if (n == 0) return;  // a failed log write is ignored
      p += n;
      left -= n;
    }
  }
  void flush_() override {}

 private:
  std::function<std::size_t(const char*, std::size_t)> write_some_;
  std::function<void(std::size_t)> before_line_;
};

struct Registry {
  std::mutex mu;
  Filter filter;
  std::shared_ptr<spdlog::sinks::dist_sink_mt> sinks = std::make_shared<spdlog::sinks::dist_sink_mt>();
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
};

Registry& registry() {
  static auto* r = new Registry;  // never destroyed: loggers are used until process exit
  return *r;
}

}  // namespace

// The returned reference stays valid because loggers are never removed from the map.
spdlog::logger& get(std::string_view target) {
  auto& r = registry();
  std::lock_guard lk(r.mu);
  auto it = r.loggers.find(target);
  if (it == r.loggers.end()) {
    auto lg = std::make_shared<spdlog::logger>(std::string(target), r.sinks);
    // Set under the registry lock, so a concurrent set_filter() cannot leave a new logger at an
    // outdated level.
    lg->set_level(r.filter.level_for(target));
    it = r.loggers.emplace(std::string(target), std::move(lg)).first;
  }
  return *it->second;
}

// Parsing comes first, so rejected text leaves the current filter and levels as they were.
bool set_filter(std::string_view directives) {
  auto f = parse_filter(directives);
  if (!f) return false;
  auto& r = registry();
  std::lock_guard lk(r.mu);
  r.filter = std::move(*f);
  for (auto& [name, lg] : r.loggers) lg->set_level(r.filter.level_for(name));
  return true;
}

void set_filter_from_env() {
  const char* v = std::getenv("OLVEX_LOG");
  if (!v || !set_filter(v)) set_filter("info");
}

// Asking about a target not seen before also creates its logger.
bool enabled(std::string_view target, spdlog::level::level_enum level) { return get(target).should_log(level); }

void set_sinks(std::vector<spdlog::sink_ptr> sinks) {
  // Formatters are set before the sinks are attached, so no line goes out in spdlog's default
  // pattern.
  for (auto& s : sinks) s->set_formatter(make_line_formatter());
  registry().sinks->set_sinks(std::move(sinks));
}

void add_sink(spdlog::sink_ptr sink) {
  sink->set_formatter(make_line_formatter());
  registry().sinks->add_sink(std::move(sink));
}

void remove_sink(const spdlog::sink_ptr& sink) { registry().sinks->remove_sink(sink); }

std::unique_ptr<spdlog::formatter> make_line_formatter() { return std::make_unique<LineFormatter>(); }

// The sink does not close `fd`; the descriptor has to stay open while the sink is in use.
spdlog::sink_ptr make_fd_sink(int fd) {
  return make_write_sink([fd](const char* p, std::size_t n) { return platform::write_some(fd, p, n); });
}

spdlog::sink_ptr make_write_sink(std::function<std::size_t(const char*, std::size_t)> write_some,
                                 std::function<void(std::size_t)> before_line) {
  return std::make_shared<WriteSink>(std::move(write_some), std::move(before_line));
}

}  // namespace masque::core::log
