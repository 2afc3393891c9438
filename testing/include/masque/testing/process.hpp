#pragma once
// Test helpers for real peers (Linux): a child process with its stdout collected line by line,
// and a throw-away PKI made with the openssl command. The portable helpers are in files.hpp.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

#include "masque/testing/files.hpp"

namespace masque::testing {

// A child process. Its stdout is read by a thread and kept as lines; stderr goes to a file.
// On destruction the child gets SIGTERM, then SIGKILL after 3 s, and is reaped.
class ChildProcess {
 public:
  ChildProcess(const std::string& program, const std::vector<std::string>& args,
               const std::vector<std::pair<std::string, std::string>>& env = {},
               std::optional<std::filesystem::path> stderr_file = std::nullopt);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Waits for a stdout line starting with `prefix` and returns it (std::nullopt on timeout or
  // when stdout closed first).
  std::optional<std::string> wait_line(std::string_view prefix,
                                       std::chrono::milliseconds limit = std::chrono::seconds(20));
  // For lines of the form "listening <what> ADDR:PORT": the port.
  std::optional<std::uint16_t> wait_listening(std::string_view what,
                                              std::chrono::milliseconds limit = std::chrono::seconds(20));
  std::vector<std::string> lines();
  // Sends a signal to the child.
  void signal(int sig);
  // Waits for the child to exit and returns its exit code (-signal when killed).
  std::optional<int> wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(20));

 private:
  void read_loop(int fd);

  pid_t pid_ = -1;
  std::optional<int> exit_code_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  bool eof_ = false;
};

// A CA and a node certificate (ECDSA P-256) signed by it, with IP SAN 127.0.0.1 and DNS SAN
// "node.test". Files: ca.pem, ca.key, node.pem, node.key; plus other.pem/other.key, a
// self-signed certificate for "other.test" from an unrelated CA.
struct TestPki {
  std::filesystem::path dir;
  std::filesystem::path ca_pem, ca_key, node_pem, node_key, other_pem, other_key;
  std::string ca_text() const;
};
// Made once per process in a folder that lives until exit.
const TestPki& test_pki();

}  // namespace masque::testing
