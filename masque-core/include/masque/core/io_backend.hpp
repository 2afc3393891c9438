#pragma once
// The runtime's event backend. A build on io_uring cannot fall back to epoll while running, and
// Asio would only throw at the first socket; programs check once at start-up instead and say why.

#include <optional>
#include <string>

namespace masque::core {

// Empty when the backend can run here; otherwise why not (an old kernel, or io_uring blocked by
// a container's seccomp profile) and what to do about it.
std::optional<std::string> io_backend_problem();

}  // namespace masque::core
