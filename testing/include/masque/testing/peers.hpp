#pragma once
// Our own test peers as child processes (Linux): the test node and the test control plane. Each
// has a folder of its own for its files and its stderr, and can be killed and started again on
// the same port. The suites pass the binary their build made.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "masque/testing/process.hpp"

namespace masque::testing {

// Which listeners a masque-node gets.
enum class NodeListen {
  Both,    // HTTP/3 and HTTP/2 on one loopback port, as a fleet node has them
  H2Only,  // HTTP/2 only: nothing answers on the UDP port
  H3Only,  // HTTP/3 only
};

struct NodeOptions {
  // Flags after the listeners and the certificate; the test PKI's node certificate unless they
  // name --cert.
  std::vector<std::string> extra;
  NodeListen listen = NodeListen::Both;
  // Records connects and ends to "record.jsonl" in the node's folder.
  bool record = false;
};

class NodeProcess {
 public:
  NodeProcess(std::filesystem::path binary, NodeOptions options);
  ~NodeProcess();
  NodeProcess(const NodeProcess&) = delete;
  NodeProcess& operator=(const NodeProcess&) = delete;

  std::uint16_t port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  std::filesystem::path file(std::string_view name) const { return dir_ / name; }
  ChildProcess& process() { return *proc_; }
  // Every record line whose "event" is `event`.
  std::vector<nlohmann::json> records(std::string_view event) const;
  void kill();
  // Starts again on the same port.
  void restart();

 private:
  void start(const std::string& listen);

  std::filesystem::path binary_;
  NodeOptions options_;
  TempDir dir_;
  std::unique_ptr<ChildProcess> proc_;
  std::uint16_t port_ = 0;
};

struct ControlPlaneOptions {
  // Appended flags; "@DIR@" in them stands for the peer's own folder.
  std::vector<std::string> extra;
  bool https = false;
};

// The bootstrap document is read from a file at every request, so set_bootstrap takes effect at
// once; requests and telemetry are recorded to files.
class ControlPlane {
 public:
  ControlPlane(std::filesystem::path binary, ControlPlaneOptions options);
  ~ControlPlane();
  ControlPlane(const ControlPlane&) = delete;
  ControlPlane& operator=(const ControlPlane&) = delete;

  const std::string& url() const { return base_; }
  std::uint16_t port() const { return port_; }
  std::string bootstrap_path() const { return (dir_ / "bootstrap.json").string(); }
  void set_bootstrap(const std::string& doc) const { write_file(bootstrap_path(), doc); }
  void set_bootstrap(const nlohmann::json& doc) const { set_bootstrap(doc.dump()); }
  std::filesystem::path file(std::string_view name) const { return dir_ / name; }
  // Every recorded request: {"method", "target", "headers": [[name, value], ...]}.
  std::vector<nlohmann::json> requests() const;
  std::vector<nlohmann::json> telemetry() const;
  void kill();
  // Starts again on the same port.
  void restart();

 private:
  void start(const std::string& listen);

  std::filesystem::path binary_;
  ControlPlaneOptions options_;
  TempDir dir_;
  std::unique_ptr<ChildProcess> proc_;
  std::uint16_t port_ = 0;
  std::string base_;
};

}  // namespace masque::testing
