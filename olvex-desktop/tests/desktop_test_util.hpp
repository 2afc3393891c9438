#pragma once
// Helpers for tests that start real processes: a stand-in messenger client that records each
// start, waiting for a file to show a text, and the built program in a folder of its own.

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "masque/core/asio.hpp"
#include "masque/testing/process.hpp"

namespace olvex::testing {

// Polls `pred` until it holds or `limit` passes.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  return masque::testing::wait_until(pred, limit);
}

inline std::string read_or_empty(const std::filesystem::path& p) {
  std::error_code ec;
  if (!std::filesystem::exists(p, ec)) return {};
  return masque::testing::read_file(p);
}

inline bool file_contains(const std::filesystem::path& p, std::string_view text,
                          std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  return eventually([&] { return read_or_empty(p).find(text) != std::string::npos; }, limit);
}

// Writes an executable "AyuGram" into `folder` that appends its working folder and its
// argument count to `marker` each time it starts.
inline void write_fake_client(const std::filesystem::path& folder, const std::filesystem::path& marker) {
  const auto exe = folder / "AyuGram";
  masque::testing::write_file(exe, "#!/bin/sh\nprintf '%s %s\\n' \"$(pwd)\" \"$#\" >> '" + marker.string() + "'\n");
  ::chmod(exe.c_str(), 0755);
}

// Waits until 127.0.0.1:41080 could be bound the way the program binds it. The port lies in
// Linux's ephemeral range, so connections of earlier tests may still hold it as their local
// port, in TIME_WAIT for up to a minute after they closed.
inline void wait_for_proxy_port() {
  const bool free = eventually(
      [] {
        asio::io_context io;
        asio::ip::tcp::acceptor a(io);
        masque::core::SystemError ec;
        a.open(asio::ip::tcp::v4(), ec);
        if (!ec) a.set_option(asio::socket_base::reuse_address(true), ec);
        if (!ec) a.bind({asio::ip::address_v4::loopback(), 41080}, ec);
        return !ec;
      },
      std::chrono::seconds(90));
  ASSERT_TRUE(free) << "127.0.0.1:41080 stayed busy";
}

// A copy of the built program in a folder of its own, with a stand-in client beside it, started
// with its data and runtime folders in the temporary folder.
class ProgramFixture : public ::testing::Test {
 protected:
  ProgramFixture() {
    wait_for_proxy_port();
    std::filesystem::create_directories(program);
    std::filesystem::create_directories(runtime);
    std::filesystem::copy_file(OLVEX_BINARY, program / "olvex");
    write_fake_client(program, marker);
  }

  // By default the control plane cannot be reached.
  std::unique_ptr<masque::testing::ChildProcess> start(std::vector<std::string> args = {},
                                                       std::map<std::string, std::string> overrides = {}) {
    std::map<std::string, std::string> env = {
        {"LOCALAPPDATA", local.string()},
        {"XDG_RUNTIME_DIR", runtime.string()},
        {"MASQUE_BOOTSTRAP_URL", "http://127.0.0.1:9"},
        {"MASQUE_BOOTSTRAP_TOKEN", "0123456789abcdef"},
        {"OLVEX_LOG", "info"},
    };
    for (auto& [k, v] : overrides) env[k] = v;
    return std::make_unique<masque::testing::ChildProcess>(
        (program / "olvex").string(), args, std::vector<std::pair<std::string, std::string>>(env.begin(), env.end()),
        stderr_file);
  }
  std::filesystem::path log_file() const { return local / "Olvex" / "olvex.log"; }
  std::string errors() const { return read_or_empty(stderr_file); }
  std::string log() const { return read_or_empty(log_file()); }

  masque::testing::TempDir dir;
  const std::filesystem::path program = dir / "Программа Olvex";
  const std::filesystem::path local = dir / "local";
  const std::filesystem::path runtime = dir / "run";
  const std::filesystem::path marker = dir / "client-started";
  const std::filesystem::path stderr_file = dir / "stderr.txt";
};

}  // namespace olvex::testing
