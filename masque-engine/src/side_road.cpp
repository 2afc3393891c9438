// SideRoadSession: an HTTP/3 session whose UDP flows take a side HTTP/2 connection when the node
// offers no HTTP/3 datagrams; made for the first flow, let go with the session.
#include "masque/engine/side_road.hpp"

#include <mutex>

#include "masque/core/async.hpp"
#include "masque/core/log.hpp"
#include "masque/engine/node_connect.hpp"

namespace masque::engine {

namespace {

using core::Result;
using core::TunnelError;
using core::TunnelSession;

spdlog::logger& logger() { return core::log::get("masque_engine"); }

// Failures that come from the node's answer to one request: the connection itself is fine.
bool answered(const TunnelError& e) {
  return e.kind() == core::TunnelErrorKind::UnexpectedStatus || e.kind() == core::TunnelErrorKind::InvalidTarget;
}

class SideRoadSession final : public TunnelSession {
 public:
  SideRoadSession(std::shared_ptr<TunnelSession> h3, std::shared_ptr<core::NodeClient> h2, std::string node)
      : h3_(std::move(h3)), h2_(std::move(h2)), node_(std::move(node)) {}

  core::Transport transport() const override { return h3_->transport(); }
  asio::awaitable<Result<core::TunnelStream>> open_stream(core::TargetAddr target) override {
    co_return co_await h3_->open_stream(std::move(target));
  }
  bool awaiting_stream_credit() const override { return h3_->awaiting_stream_credit(); }
  std::size_t streams_open() const override { return h3_->streams_open(); }
  bool ended() const override { return h3_->ended(); }
  std::uint64_t heard() const override { return h3_->heard(); }
  std::optional<std::string> udp_authority() const override { return h3_->udp_authority(); }
  asio::awaitable<Result<bool>> carries_udp() override {
    if (h2_) co_return true;
    co_return co_await h3_->carries_udp();
  }

  asio::awaitable<Result<std::shared_ptr<core::UdpFlow>>> open_udp(std::string authority, std::string host,
                                                                   std::uint16_t port) override {
    auto own = co_await h3_->carries_udp();
    if (!own) co_return core::fail(own.error());
    if (*own) co_return co_await h3_->open_udp(std::move(authority), std::move(host), port);
    if (!h2_)
      co_return core::fail(TunnelError::other(fmt::format("{}, and HTTP/2 is off", core::NO_H3_DATAGRAMS_TEXT)));
    auto side = co_await side_session();
    if (!side) co_return core::fail(side.error());
    // A side connection that fails a flow, or leaves it unanswered, is let go: the next flow
    // opens another.
    struct ForgetUnlessAnswered {
      SideRoadSession& self;
      std::shared_ptr<TunnelSession> side;
      // A destructor also runs when the coroutine is destroyed while waiting in open_udp, so a
      // flow that is abandoned without an answer is covered as well.
      ~ForgetUnlessAnswered() {
        if (side) self.forget(side);
      }
    } guard{*this, *side};
    auto flow = co_await (*side)->open_udp(std::move(authority), std::move(host), port);
    // Success or a refusal by the node disarms the guard and leaves the side connection for later
    // flows.
    if (flow || answered(flow.error())) guard.side.reset();
    co_return flow;
  }

 private:
  std::shared_ptr<TunnelSession> current() {
    std::lock_guard lk(mu_);
    return side_;
  }
  void forget(const std::shared_ptr<TunnelSession>& side) {
    std::lock_guard lk(mu_);
    // If two flows fail on connection A and a new one, B, is made between their calls, the second
    // call finds B here and leaves it alone.
    if (side_ == side) side_.reset();
  }

  // The side connection, made by the first caller that needs it; the others wait for it.
  asio::awaitable<Result<std::shared_ptr<TunnelSession>>> side_session() {
    auto connecting = co_await connecting_.lock();
    // Checked after the lock is gained: a caller that waited finds the connection the previous
    // holder made.
    if (auto side = current()) co_return side;
    logger().info("node {}: UDP over a side h2 connection ({})", node_, core::NO_H3_DATAGRAMS_TEXT);
    auto made = co_await core::with_timeout(H2_CONNECT_LIMIT, h2_->connect());
    if (!made) {
      co_return core::fail(
          TunnelError::other(fmt::format("side h2 connection timed out after {}s", H2_CONNECT_LIMIT.count())));
    }
    if (!*made) co_return core::fail(TunnelError::other(fmt::format("side h2 connection: {}", made->error())));
    // Taken after the last suspension, so this blocking lock is never held across a co_await.
    std::lock_guard lk(mu_);
    side_ = std::move(**made);
    co_return side_;
  }

  const std::shared_ptr<TunnelSession> h3_;
  const std::shared_ptr<core::NodeClient> h2_;
  const std::string node_;
  // Serialises the making of the side connection.
  core::AsyncMutex connecting_;
  // The side connection once made; a blocking lock, held only to read or swap it.
  std::mutex mu_;
  // Null until first needed and again after forget; flows being opened hold their own reference.
  std::shared_ptr<TunnelSession> side_;
};

}  // namespace

std::shared_ptr<TunnelSession> with_side_road(std::shared_ptr<TunnelSession> h3, std::shared_ptr<core::NodeClient> h2,
                                              std::string node) {
  return std::make_shared<SideRoadSession>(std::move(h3), std::move(h2), std::move(node));
}

}  // namespace masque::engine
