#pragma once
// A way to one node: the interface the engine opens tunnel sessions through, whatever the transport.

#include <memory>

#include "masque/core/asio.hpp"
#include "masque/core/tunnel.hpp"

namespace masque::core {

// A way to one node: opens tunnel sessions to it. Shared (std::shared_ptr); the caller keeps it
// alive while a connect runs.
class NodeClient {
 public:
  virtual ~NodeClient() = default;
  virtual asio::awaitable<Result<std::shared_ptr<TunnelSession>>> connect() = 0;
};

}  // namespace masque::core
