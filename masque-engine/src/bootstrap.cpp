// The bootstrap fetch tries each base URL until one answers 2xx, and a document that does not parse
// ends it; versions compare as numbers piece by piece, a missing piece as 0.
#include "masque/engine/bootstrap.hpp"

#include <charconv>

#include "masque/core/log.hpp"
#include "masque/core/text.hpp"

namespace masque::engine {

namespace {

spdlog::logger& logger() { return core::log::get("masque_engine"); }

// One version piece as an unsigned 64-bit number: white space trimmed, one leading "+" allowed.
std::optional<std::uint64_t> version_number(std::string_view piece) {
  piece = core::trim_unicode_space(piece);
  // std::from_chars accepts no plus sign, so it is removed here. Only one goes: "+7" gives 7,
  // while "++7" fails the digit check below.
  if (piece.starts_with('+')) piece.remove_prefix(1);
  if (piece.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : piece)
    if (c < '0' || c > '9') return std::nullopt;
  // Only digits are left by now, so the failure still possible is a value above 2^64-1, which is
  // refused rather than wrapped.
  const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), n);
  if (ec != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
  return n;
}

// Splits at the dots and gives up on the whole text if one piece is no number. "1.10" becomes {1,
// 10}; "1.2-beta", "1..2", "1." and an empty text give nothing.
std::optional<std::vector<std::uint64_t>> version_numbers(std::string_view text) {
  std::vector<std::uint64_t> out;
  for (;;) {
    const auto dot = text.find('.');
    auto n = version_number(text.substr(0, dot));
    if (!n) return std::nullopt;
    out.push_back(*n);
    if (dot == std::string_view::npos) return out;
    text.remove_prefix(dot + 1);
  }
}

}  // namespace

// Blank pieces are skipped instead of failing the list: "a, ,b," gives a and b. Text with nothing
// but commas and spaces gives an empty list, which fetch_bootstrap turns into an error.
std::vector<std::string> bootstrap_url_list(std::string_view urls) {
  std::vector<std::string> out;
  for (;;) {
    const auto comma = urls.find(',');
    const auto piece = core::trim_unicode_space(urls.substr(0, comma));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) return out;
    urls.remove_prefix(comma + 1);
  }
}

// Tries the URLs strictly one after another in list order, so slow servers add up their waiting
// times. Each failure overwrites `last`, and the caller sees only the error of the final URL.
asio::awaitable<Expected<BootstrapResp>> fetch_bootstrap(std::vector<std::string> urls, std::string token,
                                                         std::optional<std::string> client_id,
                                                         std::optional<std::string> invite_code,
                                                         HttpClientOptions options) {
  if (urls.empty()) co_return fail("no bootstrap urls configured");
  HttpClient client(std::move(options));
  std::optional<Error> last;
  for (const auto& entry : urls) {
    // A view into `entry`, which lives in the coroutine's own copy of the list and so stays valid
    // across the co_await. Trailing slashes go so that the path is not joined with a double slash;
    // messages keep the URL as configured.
    std::string_view base = entry;
    while (base.ends_with('/')) base.remove_suffix(1);
    // Built anew on each pass, because send() takes the request by move.
    HttpRequest req{"GET", fmt::format("{}/api/bootstrap", base), {{"authorization", "Bearer " + token}}, {}};
    if (client_id) req.headers.emplace_back("x-client-id", *client_id);
    if (invite_code) req.headers.emplace_back("x-invite-code", *invite_code);

    auto res = co_await client.send(std::move(req));
    if (!res) {
      switch (res.error().kind) {
        case HttpError::Kind::Build:
          last = res.error().error.context(fmt::format("build request for {}", entry));
          break;
        case HttpError::Kind::Timeout:
          last = Error(fmt::format("{}: bootstrap fetch timed out after 10s", entry));
          break;
        case HttpError::Kind::Transport:
          last = res.error().error.context(entry);
          break;
      }
      continue;
    }
    if (!res->is_success()) {
      last = Error(fmt::format("{} -> {}: {}", entry, res->status_text(), res->body_text()));
      continue;
    }
    if (urls.size() >= 2) logger().info("bootstrap answered from {}", entry);
    auto doc = parse_bootstrap(res->body);
    if (!doc) co_return fail(std::move(doc.error()).context("parse bootstrap response"));
    co_return doc;
  }
  // The list is not empty and every pass that reaches the next one has set `last`, so it holds a
  // value here.
  co_return fail(std::move(*last));
}

// Gives a notice only when this engine is older than the required version. If either version does
// not parse, there is none.
std::optional<std::string> required_update_notice(const std::optional<BootstrapApp>& app) {
  if (!app || !app->min_engine_version) return std::nullopt;
  const auto own = version_numbers(ENGINE_VERSION);
  const auto required = version_numbers(*app->min_engine_version);
  if (!own || !required) return std::nullopt;
  const std::size_t len = std::max(own->size(), required->size());
  for (std::size_t i = 0; i < len; ++i) {
    const std::uint64_t a = i < own->size() ? (*own)[i] : 0;
    const std::uint64_t b = i < required->size() ? (*required)[i] : 0;
    // The first differing piece decides. Own 1.9 against required 1.10 compares 9 with 10 and
    // gives a notice; 1.2 against 1.2.0 runs through as equal and gives none.
    if (a == b) continue;
    if (a > b) return std::nullopt;
    if (app->latest_url) return fmt::format("UPDATE REQUIRED (>{}): {}", *app->min_engine_version, *app->latest_url);
    return fmt::format("UPDATE REQUIRED (>{})", *app->min_engine_version);
  }
  return std::nullopt;
}

// The bootstrap rules replace the fallback as a whole and are not merged with it. A missing route
// returns the fallback silently, an unparsable one with a warning.
core::RouteTable route_table_from_bootstrap(const std::optional<BootstrapRoute>& route,
                                            const core::RouteTable& fallback) {
  if (!route) return fallback;
  auto table = core::RouteTable::from_route(route->nets, route->domain_suffixes);
  if (!table) {
    logger().warn("bootstrap route document unparsable ({}); keeping fallback rules", table.error());
    return fallback;
  }
  logger().info("route from bootstrap: {} CIDR rules, {} domain suffixes", route->nets.size(),
                route->domain_suffixes.size());
  return std::move(*table);
}

}  // namespace masque::engine
