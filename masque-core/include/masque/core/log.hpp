#pragma once
// Logging: one spdlog logger per target ("masque_engine", "masque_core::client", ...), all
// writing through one shared set of sinks. The level of each target comes from a directive
// filter ("info,masque_engine=debug"); a directive for a target also covers its children
// ("masque_engine" covers "masque_engine::socks5").

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

namespace masque::core::log {

// The logger of a target, created on first use. Cheap to call; callers may also keep it.
spdlog::logger& get(std::string_view target);

// Parses a directive list: comma-separated `level` or `target=level` entries, levels being
// trace, debug, info, warn, error or off. Returns false (and changes nothing) when invalid.
bool set_filter(std::string_view directives);
// The filter from the environment variable OLVEX_LOG; an unset or invalid value gives "info".
void set_filter_from_env();
// Whether `level` passes the current filter for `target`.
bool enabled(std::string_view target, spdlog::level::level_enum level);

// Replaces the sinks every logger writes to. Each sink gets the line formatter below.
void set_sinks(std::vector<spdlog::sink_ptr> sinks);
void add_sink(spdlog::sink_ptr sink);
void remove_sink(const spdlog::sink_ptr& sink);

// "YYYY-MM-DDTHH:MM:SS.ffffffZ LEVEL message\n", UTC, level right-aligned in five characters.
std::unique_ptr<spdlog::formatter> make_line_formatter();

// Writes each whole line to a file descriptor with as few write calls as possible (normally
// one), repeating interrupted and partial writes; failures are ignored.
spdlog::sink_ptr make_fd_sink(int fd);
// The same over any writer: `write_some` makes one write call and returns the bytes written,
// 0 on failure (which ends the line). `before_line`, when given, learns the size of each line
// before it is written (a file may rotate there). Calls are serialised by the sink.
spdlog::sink_ptr make_write_sink(std::function<std::size_t(const char*, std::size_t)> write_some,
                                 std::function<void(std::size_t)> before_line = {});

}  // namespace masque::core::log
