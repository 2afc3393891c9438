#pragma once
// Telemetry: tells the control plane which destinations needed the tunnel. Repeats within the
// report interval are filtered out; each report is one detached POST whose failures are only
// logged at DEBUG.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "masque/core/asio.hpp"
#include "masque/core/tunnel.hpp"
#include "masque/engine/engine.hpp"
#include "masque/engine/http_client.hpp"

namespace masque::engine {

// Minimum time between two reports for one (IP, server name) key.
inline constexpr std::chrono::seconds REPORT_INTERVAL{1800};
// Old keys are pruned once the map holds more than this many entries.
inline constexpr std::size_t REPORTED_PRUNE_ABOVE = 1024;
// Time limit of one POST, request and whole answer.
inline constexpr std::chrono::seconds TELEMETRY_LIMIT{10};

// Records a report for `key` at `now` unless one was made less than REPORT_INTERVAL ago (or
// lies in the future); prunes old keys above REPORTED_PRUNE_ABOVE. True when a report is due.
bool note_report(ReportedMap& reported, std::pair<std::string, std::string> key,
                 std::chrono::system_clock::time_point now);

// Filters the report and posts it in the background. Does nothing for host-name targets or
// without bootstrap settings.
void report(const std::shared_ptr<Engine>& engine, const core::TargetAddr& target,
            std::optional<std::string_view> server_name, bool direct_fail);

// {"reports":[{"direct_fail":..,"ip":"..","port":..,"sni":"..","tunnel":..}]}, compact.
std::string telemetry_body(const std::string& ip, std::uint16_t port, const std::string& sni, bool direct_fail);

// One POST to "{base}/api/telemetry"; `urls` is the bootstrap URL list text. Any failure is
// logged at DEBUG, nothing is retried.
asio::awaitable<void> send_telemetry(std::string urls, std::string token, std::string ip, std::string sni,
                                     std::uint16_t port, bool direct_fail, HttpClientOptions options = {});

}  // namespace masque::engine
