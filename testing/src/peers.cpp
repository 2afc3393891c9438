// NodeProcess and ControlPlane: started on 127.0.0.1:0 with the test PKI, the port read from their
// "listening" line, their JSON-lines records read back; a restart keeps the port.
#include "masque/testing/peers.hpp"

#include <algorithm>
#include <csignal>
#include <sstream>
#include <stdexcept>

namespace masque::testing {

namespace {

// Lines that don't parse are skipped without throwing, so a record the peer is still writing is
// left out; a file not yet created gives an empty list.
std::vector<nlohmann::json> read_json_lines(const std::filesystem::path& p) {
  std::vector<nlohmann::json> out;
  std::stringstream ss(read_file(p));
  for (std::string line; std::getline(ss, line);) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_discarded()) out.push_back(std::move(j));
  }
  return out;
}

}  // namespace

NodeProcess::NodeProcess(std::filesystem::path binary, NodeOptions options)
    : binary_(std::move(binary)), options_(std::move(options)) {
  start("127.0.0.1:0");
}

// Members go in reverse order of declaration, so the child is stopped before its folder is
// removed.
NodeProcess::~NodeProcess() = default;

void NodeProcess::start(const std::string& listen) {
  const auto& pki = test_pki();
  std::vector<std::string> args;
  if (options_.listen != NodeListen::H2Only) args.insert(args.end(), {"--h3-listen", listen});
  if (options_.listen != NodeListen::H3Only) args.insert(args.end(), {"--h2-listen", listen});
  // A caller's --cert drops the default --key as well, so the matching key has to come from extra
  // too.
  if (std::find(options_.extra.begin(), options_.extra.end(), "--cert") == options_.extra.end()) {
    args.insert(args.end(), {"--cert", pki.node_pem.string(), "--key", pki.node_key.string()});
  }
  if (options_.record) args.insert(args.end(), {"--record", (dir_ / "record.jsonl").string()});
  args.insert(args.end(), options_.extra.begin(), options_.extra.end());
  proc_ = std::make_unique<ChildProcess>(binary_.string(), args, std::vector<std::pair<std::string, std::string>>{},
                                         dir_ / "stderr.txt");
  auto port = proc_->wait_listening(options_.listen == NodeListen::H2Only ? "h2" : "h3");
  // Both listeners must share one port: h3 on 4433 with h2 on 4434, or with no h2 line, clears
  // port and leads to the throw below.
  if (options_.listen == NodeListen::Both && port && proc_->wait_listening("h2") != port) port.reset();
  if (!port) throw std::runtime_error("masque-node did not start: " + read_file(dir_ / "stderr.txt"));
  port_ = *port;
}

std::vector<nlohmann::json> NodeProcess::records(std::string_view event) const {
  std::vector<nlohmann::json> out;
  for (auto& j : read_json_lines(dir_ / "record.jsonl"))
    if (j.value("event", "") == event) out.push_back(std::move(j));
  return out;
}

void NodeProcess::kill() {
  proc_->signal(SIGKILL);
  // Reaps the child, so it is gone on return; proc_ stays set and its collected lines remain
  // readable.
  proc_->wait_exit();
}

void NodeProcess::restart() {
  // The old child must end first to free the port; the assignment in start() would destroy it only
  // after launching the new one.
  proc_.reset();
  start(addr());
}

ControlPlane::ControlPlane(std::filesystem::path binary, ControlPlaneOptions options)
    : binary_(std::move(binary)), options_(std::move(options)) {
  // Written before the first start only, so a document set later survives restart().
  write_file(bootstrap_path(), "{\"nodes\":[]}");
  // Expanded once, so restarts reuse the finished flags: with folder /tmp/x, "@DIR@/a" becomes
  // "/tmp/x/a".
  for (auto& arg : options_.extra) {
    if (auto at = arg.find("@DIR@"); at != std::string::npos) arg.replace(at, 5, dir_.path().string());
  }
  start("127.0.0.1:0");
}

ControlPlane::~ControlPlane() = default;

void ControlPlane::start(const std::string& listen) {
  std::vector<std::string> args{"--listen",        listen,
                                "--bootstrap",     bootstrap_path(),
                                "--headers-out",   (dir_ / "headers.jsonl").string(),
                                "--telemetry-out", (dir_ / "telemetry.jsonl").string()};
  if (options_.https) {
    const auto& pki = test_pki();
    args.insert(args.end(), {"--tls-cert", pki.node_pem.string(), "--tls-key", pki.node_key.string()});
  }
  args.insert(args.end(), options_.extra.begin(), options_.extra.end());
  proc_ = std::make_unique<ChildProcess>(binary_.string(), args, std::vector<std::pair<std::string, std::string>>{},
                                         dir_ / "stderr.txt");
  auto port = proc_->wait_listening(options_.https ? "https" : "http");
  if (!port) throw std::runtime_error("control-plane did not start: " + read_file(dir_ / "stderr.txt"));
  port_ = *port;
  base_ = std::string(options_.https ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

std::vector<nlohmann::json> ControlPlane::requests() const { return read_json_lines(dir_ / "headers.jsonl"); }
std::vector<nlohmann::json> ControlPlane::telemetry() const { return read_json_lines(dir_ / "telemetry.jsonl"); }

void ControlPlane::kill() {
  proc_->signal(SIGKILL);
  proc_->wait_exit();
}

void ControlPlane::restart() {
  proc_.reset();
  start("127.0.0.1:" + std::to_string(port_));
}

}  // namespace masque::testing
