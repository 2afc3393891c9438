#pragma once
// A connect-udp flow on an HTTP/3 connection: UDP payloads in HTTP/3 datagrams, and DATAGRAM
// capsules on the request stream taken as well.

#include <memory>

#include "h3_client_conn.hpp"
#include "stream_halves.hpp"

namespace masque::core {

std::shared_ptr<UdpFlow> make_h3_udp_flow(std::shared_ptr<ConnHold<H3Conn>> hold, std::shared_ptr<H3StreamState> st);

}  // namespace masque::core
