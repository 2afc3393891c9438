// The connect-udp request headers (path /masque/v1/HOST/PORT/), refused when the authority or host
// would change the request.
#include "connect_udp_request.hpp"

namespace masque::core {

Result<RequestHeaders> connect_udp_request(std::string authority, const std::string& host, std::uint16_t port,
                                           const std::optional<ProxyCredential>& credential) {
  auto why = authority_problem(authority);
  if (!why) why = host_problem(host);
  if (why) return fail(TunnelError::invalid_target(fmt::format("{}:{}: {}", host, port, *why)));
  RequestHeaders headers{{":method", "CONNECT"},
                         {":protocol", "connect-udp"},
                         {":scheme", "https"},
                         {":authority", std::move(authority)},
                         {":path", fmt::format("/masque/v1/{}/{}/", host, port)}};
  // Appended last, because HTTP requires the pseudo-headers to come before regular fields.
  if (credential) headers.emplace_back(PROXY_AUTHORIZATION, credential->basic_header_value());
  return headers;
}

}  // namespace masque::core
