#pragma once
// Helpers for tests that start real processes: a stand-in messenger client that records each
// start, and waiting for a file to show a text.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>

#include <sys/stat.h>

#include "masque/testing/process.hpp"

namespace olvex::testing {

// Polls `pred` until it holds or `limit` passes.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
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
  masque::testing::write_file(exe, "#!/bin/sh\nprintf '%s %s\\n' \"$(pwd)\" \"$#\" >> '" +
                                       marker.string() + "'\n");
  ::chmod(exe.c_str(), 0755);
}

}  // namespace olvex::testing
