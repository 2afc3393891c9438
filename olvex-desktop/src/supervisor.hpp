#pragma once
// The connection supervisor: owns the engine for the whole run, restarts it after failures,
// reacts to tray commands, network changes and the periodic bootstrap refresh, keeps the tray
// current and shuts down in order.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "clock.hpp"
#include "engine_port.hpp"
#include "events.hpp"
#include "listener.hpp"

namespace olvex {

struct SupervisorInputs {
  std::filesystem::path program_folder;
  std::filesystem::path data_folder;
  BootstrapSettings bootstrap;
  bool autostart = false;
  bool no_client = false;
  std::shared_ptr<CommandChannel> commands;
  std::shared_ptr<NetworkSignal> network_changed;
};

// What the supervisor works with. The program uses the defaults; tests replace them.
struct SupervisorDeps {
  EngineFactory* engines = nullptr;
  Clock* clock = &steady_clock();
  std::function<void(const std::filesystem::path&)> launch_client;  // default: launch_client
  asio::ip::tcp::endpoint listen_addr = LOCAL_PROXY_ADDR;
};

// Runs until the tray's "Выход" or a closed command channel. Fails only when the device
// identifier cannot be obtained.
asio::awaitable<Expected<void>> run_supervisor(SupervisorInputs inputs, SupervisorDeps deps);

// The tray label of an engine status line: the node name of "node NAME (…", else the first
// 24 characters.
std::string status_label(std::string_view status_line);
// The innermost cause's message, cut to 80 characters.
std::string failure_text(const Error& error);

}  // namespace olvex
