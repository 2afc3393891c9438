#include "options.hpp"

#include <functional>
#include <optional>

namespace masque::proxy {

namespace {

struct Flag {
  std::string_view name;
  // Empty for a flag that takes no value.
  std::string_view value_name;
  std::string_view help;
  // Applies the value; returns an error text when it is not acceptable.
  std::function<std::optional<std::string>(ProxyOptions&, std::string_view)> apply;
};

const std::vector<Flag>& flags() {
  static const std::vector<Flag> table = {
      {"--listen", "ADDR:PORT", "SOCKS5 listen address (default 127.0.0.1:41080; port 0 picks one)",
       [](ProxyOptions& o, std::string_view v) -> std::optional<std::string> {
         auto addr = core::parse_socket_addr(v);
         if (!addr) return fmt::format("--listen: not an IP address with port: {}", v);
         o.listen = *addr;
         return std::nullopt;
       }},
      {"--help", "", "show this text",
       [](ProxyOptions& o, std::string_view) -> std::optional<std::string> {
         o.help = true;
         return std::nullopt;
       }},
  };
  return table;
}

}  // namespace

std::expected<ProxyOptions, std::string> parse_options(const std::vector<std::string_view>& args) {
  ProxyOptions o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    std::optional<std::string_view> inline_value;
    if (const auto eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
      inline_value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
    }
    const auto& table = flags();
    const auto flag = std::find_if(table.begin(), table.end(), [&](const Flag& f) { return f.name == arg; });
    if (flag == table.end()) return std::unexpected(fmt::format("unknown option: {}", args[i]));
    std::string_view value;
    if (!flag->value_name.empty()) {
      if (inline_value) {
        value = *inline_value;
      } else if (i + 1 < args.size()) {
        value = args[++i];
      } else {
        return std::unexpected(fmt::format("{} needs a value ({})", flag->name, flag->value_name));
      }
    } else if (inline_value) {
      return std::unexpected(fmt::format("{} takes no value", flag->name));
    }
    if (auto err = flag->apply(o, value)) return std::unexpected(std::move(*err));
  }
  return o;
}

std::string usage() {
  std::string out = "usage: masque-proxy [options]\n";
  for (const auto& f : flags()) {
    const auto left = f.value_name.empty() ? std::string(f.name) : fmt::format("{} {}", f.name, f.value_name);
    out += fmt::format("  {:<24} {}\n", left, f.help);
  }
  return out;
}

}  // namespace masque::proxy
