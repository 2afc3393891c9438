// away_from, the same on every system; the move itself is in platform/posix and platform/win32.
#include "masque/core/socket_move.hpp"

#include "masque/core/workers.hpp"

namespace masque::core {

bool away_from(const asio::any_io_executor& home) {
  auto* ctx = single_runner_context(home);
  return ctx != nullptr && sockets_can_move() && !running_on(ctx);
}

}  // namespace masque::core
