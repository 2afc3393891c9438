// Telemetry reports: one per IP and server name per REPORT_INTERVAL, only for address targets,
// posted as JSON to the first bootstrap URL with the bearer token.
#include "masque/engine/telemetry.hpp"

#include <nlohmann/json.hpp>

#include "masque/core/async.hpp"
#include "masque/core/log.hpp"

namespace masque::engine {

namespace {

spdlog::logger& logger() { return core::log::get("masque_engine"); }

// Where reports go. Several base URLs are alternatives for the same control plane, so the
// first one, the primary, receives telemetry; a lost report costs nothing.
std::string telemetry_base(std::string_view urls) {
  auto list = bootstrap_url_list(urls);
  if (list.empty()) return {};
  std::string_view base = list.front();
  while (base.ends_with('/')) base.remove_suffix(1);
  return std::string(base);
}

Expected<void> post_outcome(const std::expected<HttpResponse, HttpError>& res) {
  if (!res) {
    if (res.error().kind == HttpError::Kind::Timeout)
      return fail(fmt::format("telemetry post timed out after {}s", TELEMETRY_LIMIT.count()));
    return fail(res.error().error);
  }
  if (!res->is_success()) return fail(fmt::format("telemetry -> {}: {}", res->status_text(), res->body_text()));
  return {};
}

}  // namespace

bool note_report(ReportedMap& reported, std::pair<std::string, std::string> key,
                 std::chrono::system_clock::time_point now) {
  // try_emplace leaves an existing entry untouched, so it->second is still the time of the last
  // accepted report.
  auto [it, inserted] = reported.try_emplace(std::move(key), now);
  if (!inserted) {
    const auto age = now - it->second;
    if (age < REPORT_INTERVAL) return false;  // also true for a time in the future
    it->second = now;
  }
  // Only entries old enough to be reported again are removed, so pruning does not let a repeat
  // through early.
  if (reported.size() > REPORTED_PRUNE_ABOVE) {
    std::erase_if(reported, [&](const auto& entry) { return now - entry.second >= REPORT_INTERVAL; });
  }
  return true;
}

void report(const std::shared_ptr<Engine>& engine, const core::TargetAddr& target,
            std::optional<std::string_view> server_name, bool direct_fail) {
  const auto& settings = engine->bootstrap();
  if (!settings) return;
  const auto* addr = target.socket_addr();
  // Targets given by domain name are not reported.
  if (!addr) return;
  std::string ip = core::ip_to_string(addr->address());
  std::string sni(server_name.value_or(""));
  const bool due = engine->reported().with([&](ReportedMap& reported) {
    // The key leaves out port and direct_fail, so samples that differ only there share one
    // interval. The time is recorded before sending, so a failed post still uses up the interval.
    return note_report(reported, {ip, sni}, std::chrono::system_clock::now());
  });
  if (!due) return;
  // The coroutine takes its strings by value and the port is read now, so the task does not depend
  // on target or settings staying alive.
  core::Task::spawn(engine->executor(), send_telemetry(settings->urls, settings->token, std::move(ip), std::move(sni),
                                                       addr->port(), direct_fail));
}

std::string telemetry_body(const std::string& ip, std::uint16_t port, const std::string& sni, bool direct_fail) {
  nlohmann::ordered_json sample;
  sample["direct_fail"] = direct_fail;
  sample["ip"] = ip;
  sample["port"] = port;
  sample["sni"] = sni;
  sample["tunnel"] = !direct_fail;
  nlohmann::ordered_json body;
  body["reports"] = nlohmann::ordered_json::array({std::move(sample)});
  // Invalid UTF-8 in sni would make dump throw by default; replace puts U+FFFD in its place.
  return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

asio::awaitable<void> send_telemetry(std::string urls, std::string token, std::string ip, std::string sni,
                                     std::uint16_t port, bool direct_fail, HttpClientOptions options) {
  // Overrides whatever limit the caller's options had.
  options.limit = TELEMETRY_LIMIT;
  HttpClient client(std::move(options));
  HttpRequest req{"POST",
                  telemetry_base(urls) + "/api/telemetry",
                  {{"authorization", "Bearer " + token}, {"content-type", "application/json"}},
                  telemetry_body(ip, port, sni, direct_fail)};
  auto res = co_await client.send(std::move(req));
  if (auto outcome = post_outcome(res); !outcome) {
    logger().debug("telemetry report failed (non-fatal): {}", outcome.error());
  }
}

}  // namespace masque::engine
