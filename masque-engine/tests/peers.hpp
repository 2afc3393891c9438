#pragma once
// Real peers for the engine's integration tests: the test control plane as a child process.

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "masque/core/asio.hpp"
#include "masque/testing/process.hpp"

namespace masque::engine::testing {

using masque::testing::ChildProcess;
using masque::testing::TempDir;

// One control-plane process; files it reads and writes live in a folder of its own.
class ControlPlane {
 public:
  // `extra` flags are appended ("@DIR@" in them stands for the peer's own folder); the bootstrap
  // document, header and telemetry logs are always configured.
  explicit ControlPlane(const std::vector<std::string>& extra = {}, bool https = false) {
    masque::testing::write_file(bootstrap_path(), "{\"nodes\":[]}");
    std::vector<std::string> args{"--listen",      "127.0.0.1:0",         "--bootstrap",
                                  bootstrap_path(), "--headers-out",       dir_ / "headers.jsonl",
                                  "--telemetry-out", dir_ / "telemetry.jsonl"};
    if (https) {
      const auto& pki = masque::testing::test_pki();
      args.insert(args.end(), {"--tls-cert", pki.node_pem.string(), "--tls-key", pki.node_key.string()});
    }
    for (auto arg : extra) {
      if (auto at = arg.find("@DIR@"); at != std::string::npos) arg.replace(at, 5, dir_.path().string());
      args.push_back(std::move(arg));
    }
    proc_ = std::make_unique<ChildProcess>(OLVEX_CONTROL_PLANE_BIN, args, std::vector<std::pair<std::string, std::string>>{},
                                           dir_ / "stderr.txt");
    auto port = proc_->wait_listening(https ? "https" : "http");
    if (!port) throw std::runtime_error("control-plane did not start");
    port_ = *port;
    base_ = std::string(https ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
  }

  const std::string& url() const { return base_; }
  std::uint16_t port() const { return port_; }
  std::string bootstrap_path() const { return (dir_ / "bootstrap.json").string(); }
  void set_bootstrap(const std::string& doc) const { masque::testing::write_file(bootstrap_path(), doc); }
  void set_bootstrap(const nlohmann::json& doc) const { set_bootstrap(doc.dump()); }
  std::filesystem::path file(std::string_view name) const { return dir_ / name; }

  // Every recorded request: {"method", "target", "headers": [[name, value], ...]}.
  std::vector<nlohmann::json> requests() const { return read_lines(dir_ / "headers.jsonl"); }
  std::vector<nlohmann::json> telemetry() const { return read_lines(dir_ / "telemetry.jsonl"); }

 private:
  static std::vector<nlohmann::json> read_lines(const std::filesystem::path& p) {
    std::vector<nlohmann::json> out;
    std::stringstream ss(masque::testing::read_file(p));
    std::string line;
    while (std::getline(ss, line))
      if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    return out;
  }

  TempDir dir_;
  std::unique_ptr<ChildProcess> proc_;
  std::uint16_t port_ = 0;
  std::string base_;
};

#ifdef OLVEX_MASQUE_NODE_BIN
// Which listeners a masque-node gets.
enum class NodeListen {
  Both,    // HTTP/3 and HTTP/2 on one loopback port, as a fleet node has them
  H2Only,  // HTTP/2 only: nothing answers on the UDP port
  H3Only,  // HTTP/3 only, on the port that `extra` names with --h3-listen
};

// One masque-node process; the test PKI's node certificate unless `extra` names another.
class NodeProcess {
 public:
  explicit NodeProcess(const std::vector<std::string>& extra = {}, NodeListen listen = NodeListen::Both) {
    const auto& pki = masque::testing::test_pki();
    std::vector<std::string> args;
    if (listen != NodeListen::H3Only) {
      if (listen == NodeListen::Both) args.insert(args.end(), {"--h3-listen", "127.0.0.1:0"});
      args.insert(args.end(), {"--h2-listen", "127.0.0.1:0"});
    }
    if (std::find(extra.begin(), extra.end(), "--cert") == extra.end()) {
      args.insert(args.end(), {"--cert", pki.node_pem.string(), "--key", pki.node_key.string()});
    }
    args.insert(args.end(), extra.begin(), extra.end());
    proc_ = std::make_unique<ChildProcess>(OLVEX_MASQUE_NODE_BIN, args, std::vector<std::pair<std::string, std::string>>{},
                                           dir_ / "stderr.txt");
    auto port = proc_->wait_listening(listen == NodeListen::H2Only ? "h2" : "h3");
    if (listen == NodeListen::Both && port && proc_->wait_listening("h2") != port) port.reset();
    if (!port) throw std::runtime_error("masque-node did not start: " + masque::testing::read_file(dir_ / "stderr.txt"));
    port_ = *port;
  }
  std::uint16_t port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  TempDir dir_;
  std::unique_ptr<ChildProcess> proc_;
  std::uint16_t port_ = 0;
};
#endif

// A bootstrap document: nodes as (name, addr, ca_pem), an optional key and extra members.
inline nlohmann::json bootstrap_doc(const std::vector<std::array<std::string, 3>>& nodes,
                                    std::optional<std::pair<std::string, std::string>> key = std::nullopt) {
  nlohmann::json doc;
  doc["nodes"] = nlohmann::json::array();
  for (const auto& [name, addr, ca] : nodes) doc["nodes"].push_back({{"name", name}, {"addr", addr}, {"ca_pem", ca}});
  if (key) doc["key"] = {{"name", key->first}, {"secret", key->second}};
  return doc;
}

}  // namespace masque::engine::testing
