#pragma once
// A connect-udp flow on an HTTP/2 connection: UDP payloads in DATAGRAM capsules on the
// request stream.

#include <memory>

#include "h2_client_conn.hpp"
#include "stream_halves.hpp"

namespace masque::core {

std::shared_ptr<UdpFlow> make_h2_udp_flow(std::shared_ptr<ConnHold<H2Conn>> hold, std::shared_ptr<H2Stream> st);

}  // namespace masque::core
