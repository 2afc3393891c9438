#pragma once
// The extended CONNECT of a connect-udp flow, the same on HTTP/2 and HTTP/3.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "masque/core/tunnel.hpp"

namespace masque::core {

using RequestHeaders = std::vector<std::pair<std::string, std::string>>;

// ":method" CONNECT, ":protocol" connect-udp, ":scheme" https, ":authority" and the ":path"
// "/masque/v1/{host}/{port}/", plus the credential when there is one. InvalidTarget
// "{host}:{port}: {why}" when the authority or the host cannot stand in the request.
Result<RequestHeaders> connect_udp_request(std::string authority, const std::string& host, std::uint16_t port,
                                           const std::optional<ProxyCredential>& credential);

}  // namespace masque::core
