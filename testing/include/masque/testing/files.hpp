#pragma once
// Portable test helpers: a temporary folder, whole-file reads and writes, waiting for a
// condition, and environment variables. They build and run on Windows too (under Wine).

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace masque::testing {

// A folder under the system's temporary folder, removed (recursively) on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Polls `cond` every 20 ms until it holds (true) or `limit` passes (false).
bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(10));

// Reads a whole file.
std::string read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, std::string_view content);

// Sets an environment variable of this process, or removes it (std::nullopt).
void set_env(const std::string& name, const std::optional<std::string>& value);

}  // namespace masque::testing
