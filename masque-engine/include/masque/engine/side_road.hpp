#pragma once
// UDP beside an HTTP/3 session whose node offers no HTTP/3 datagrams: a side HTTP/2 connection
// to the same node, opened for the first connect-udp flow, kept beside the session and let go
// with it. TCP streams stay on HTTP/3.

#include <memory>
#include <string>

#include "masque/core/node_client.hpp"
#include "masque/core/tunnel.hpp"

namespace masque::engine {

// `h3` with its flows on road 1 (its own HTTP/3 datagrams) or road 2 (a side connection made by
// `h2`; without one, a node without HTTP/3 datagrams carries no UDP). `node` names the node in
// log lines.
std::shared_ptr<core::TunnelSession> with_side_road(std::shared_ptr<core::TunnelSession> h3,
                                                    std::shared_ptr<core::NodeClient> h2, std::string node);

}  // namespace masque::engine
