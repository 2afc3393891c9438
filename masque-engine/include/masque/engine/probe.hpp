#pragma once
// The health probe: one tunnelled TCP stream to a messenger data centre, proving that traffic
// really flows through the tunnel (and, after a dropped session, building the new one).

#include <chrono>
#include <memory>
#include <string_view>

#include "masque/core/asio.hpp"
#include "masque/engine/error.hpp"

namespace masque::engine {

class Engine;

// Kept as text; parsed on every probe.
inline constexpr std::string_view PROBE_TARGET = "149.154.167.41:443";
inline constexpr std::chrono::seconds PROBE_LIMIT{21};

// Opens and at once closes one stream to PROBE_TARGET within PROBE_LIMIT. On failure the
// session is dropped with "health probe failed" and the error returned.
asio::awaitable<Expected<void>> health_probe(std::shared_ptr<Engine> engine);

}  // namespace masque::engine
