// The bootstrap document reader on arbitrary bytes: never crashes, and whatever it accepts
// survives a round trip through its canonical object form.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "masque/engine/bootstrap.hpp"

namespace {

using masque::engine::BootstrapResp;
using nlohmann::json;

// Leaves out an absent optional part instead of writing null, so presence itself is part of what
// the round trip compares.
json to_json(const BootstrapResp& r) {
  json doc;
  doc["nodes"] = json::array();
  for (const auto& n : r.nodes) doc["nodes"].push_back({{"name", n.name}, {"addr", n.addr}, {"ca_pem", n.ca_pem}});
  if (r.key) doc["key"] = {{"name", r.key->name}, {"secret", r.key->secret}};
  if (r.route) doc["route"] = {{"nets", r.route->nets}, {"domain_suffixes", r.route->domain_suffixes}};
  if (r.app) {
    // An app with neither field still writes an empty object; without this line it would vanish
    // from the document and look like no app at all.
    doc["app"] = json::object();
    if (r.app->min_engine_version) doc["app"]["min_engine_version"] = *r.app->min_engine_version;
    if (r.app->latest_url) doc["app"]["latest_url"] = *r.app->latest_url;
  }
  return doc;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto first = masque::engine::parse_bootstrap(body);
  if (!first) return 0;
  const json canonical = to_json(*first);
  auto second = masque::engine::parse_bootstrap(canonical.dump());
  // The structs are compared through their JSON forms, so the check covers the fields to_json
  // writes.
  if (!second || to_json(*second) != canonical) std::abort();
  return 0;
}
