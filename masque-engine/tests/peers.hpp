#pragma once
// Real peers for the engine's integration tests: the test control plane and node this build made.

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
#include "masque/testing/peers.hpp"
#include "masque/testing/process.hpp"

namespace masque::engine::testing {

using masque::testing::ChildProcess;
using masque::testing::TempDir;

// The test control plane this build made.
class ControlPlane : public masque::testing::ControlPlane {
 public:
  explicit ControlPlane(std::vector<std::string> extra = {}, bool https = false)
      : masque::testing::ControlPlane(OLVEX_CONTROL_PLANE_BIN, {std::move(extra), https}) {}
};

#ifdef OLVEX_MASQUE_NODE_BIN
using masque::testing::NodeListen;

// The test node this build made.
class NodeProcess : public masque::testing::NodeProcess {
 public:
  explicit NodeProcess(std::vector<std::string> extra = {}, NodeListen listen = NodeListen::Both)
      : masque::testing::NodeProcess(OLVEX_MASQUE_NODE_BIN, {std::move(extra), listen}) {}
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
