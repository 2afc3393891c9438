#pragma once
// The tunnel stream halves of both transports. A connection class `Conn` lives on its home
// (strand() names it) and offers, for its stream type `Stream` (which carries a SendInbox
// `inbox`):
//   strand(), absorb(Stream&), send(shared_ptr<Stream>, Bytes) -> Result<void>,
//   finish(shared_ptr<Stream>) -> Result<void>, recv(shared_ptr<Stream>) -> Result<vector<Bytes>>
//   (empty at the end), drop(shared_ptr<Stream>, bool send, bool recv) and release().
// A caller on the connection's home worker calls these directly. Any other caller hops onto
// strand() and completes on its own executor, except for the send fast path through the inbox.

#include <memory>
#include <utility>

#include "masque/core/tunnel.hpp"
#include "masque/core/workers.hpp"
#include "ready_chunks.hpp"
#include "send_inbox.hpp"

namespace masque::core {

// Runs a coroutine of the connection on its strand and completes on the caller's executor; the
// caller's cancellation reaches the strand.
template <class Conn, class T>
asio::awaitable<T> on_strand(const std::shared_ptr<Conn>& conn, asio::awaitable<T> op) {
  return asio::co_spawn(conn->strand(), std::move(op), asio::use_awaitable);
}

// Keeps the connection open while the session, a stream half or a flow holds it; the last one
// to go asks the connection to close.
template <class Conn>
class ConnHold {
 public:
  explicit ConnHold(std::shared_ptr<Conn> c) : conn(std::move(c)), home_(single_runner_context(conn->strand())) {}
  ~ConnHold() {
    asio::post(conn->strand(), [c = conn] { c->release(); });
  }
  ConnHold(const ConnHold&) = delete;
  ConnHold& operator=(const ConnHold&) = delete;
  const std::shared_ptr<Conn> conn;

  // Whether the caller runs on the connection's home worker, where it may call it directly.
  bool on_home() const { return running_on(home_); }
  // Runs `op` of the connection: directly on its home, else through its strand.
  template <class T>
  asio::awaitable<T> call(asio::awaitable<T> op) const {
    if (on_home()) return op;
    return on_strand(conn, std::move(op));
  }

 private:
  // The home worker's context; null when the connection runs on a strand of a shared one.
  asio::io_context* const home_;
};

// One holder of a stream and of the directions it uses; dropping it lets those go.
template <class Conn, class Stream>
class StreamRef {
 public:
  StreamRef(std::shared_ptr<ConnHold<Conn>> hold, std::shared_ptr<Stream> st, bool send, bool recv)
      : hold_(std::move(hold)), st_(std::move(st)), send_(send), recv_(recv) {}
  ~StreamRef() {
    // The hold rides along, so the connection's release, if this was the last holder, comes
    // after the drop.
    asio::post(conn()->strand(), [hold = hold_, st = st_, s = send_, r = recv_] { hold->conn->drop(st, s, r); });
  }
  StreamRef(const StreamRef&) = delete;
  StreamRef& operator=(const StreamRef&) = delete;
  const std::shared_ptr<Conn>& conn() const { return hold_->conn; }
  const ConnHold<Conn>& hold() const { return *hold_; }
  const std::shared_ptr<Stream>& stream() const { return st_; }

 private:
  std::shared_ptr<ConnHold<Conn>> hold_;
  std::shared_ptr<Stream> st_;
  bool send_, recv_;
};

// Hands `data` to the stream without a hop when its inbox takes it; false when the sender must
// take the strand path (`data` is then untouched).
template <class Conn, class Stream>
bool hand_over(const std::shared_ptr<Conn>& conn, const std::shared_ptr<Stream>& st, Bytes& data) {
  switch (st->inbox.offer(data)) {
    case SendInbox::Offer::Taken:
      return true;
    case SendInbox::Offer::TakenPostDrain:
      asio::post(conn->strand(), [conn, st] { conn->absorb(*st); });
      return true;
    case SendInbox::Offer::Refused:
      break;
  }
  return false;
}

inline asio::awaitable<Result<void>> sent() { co_return Result<void>{}; }

template <class Conn, class Stream>
class StreamSendHalf final : public TunnelSendHalf {
 public:
  StreamSendHalf(std::shared_ptr<ConnHold<Conn>> hold, std::shared_ptr<Stream> st)
      : ref_(std::move(hold), std::move(st), true, false) {}

  // Not coroutines: the connection's own operation is what the caller awaits, without a frame
  // of this half's in between (one per relayed chunk).
  asio::awaitable<Result<void>> send(Bytes data) override {
    // On the home the stream takes the chunk at once; the inbox is for senders elsewhere.
    if (!ref_.hold().on_home() && !data.empty() && hand_over(ref_.conn(), ref_.stream(), data)) return sent();
    return ref_.hold().call(ref_.conn()->send(ref_.stream(), std::move(data)));
  }

  asio::awaitable<Result<void>> finish() override { return ref_.hold().call(ref_.conn()->finish(ref_.stream())); }

 private:
  StreamRef<Conn, Stream> ref_;
};

template <class Conn, class Stream>
class StreamRecvHalf final : public TunnelRecvHalf {
 public:
  StreamRecvHalf(std::shared_ptr<ConnHold<Conn>> hold, std::shared_ptr<Stream> st)
      : ref_(std::move(hold), std::move(st), false, true) {}

  asio::awaitable<Result<std::optional<Bytes>>> recv() override {
    if (auto ready = try_recv()) co_return std::move(ready);
    auto r = co_await ref_.hold().call(ref_.conn()->recv(ref_.stream()));
    if (!r) co_return fail(std::move(r.error()));
    if (r->empty()) co_return std::optional<Bytes>();
    ready_.fill(std::move(*r));
    co_return try_recv();
  }

  std::optional<Bytes> try_recv() override { return ready_.take(); }

 private:
  StreamRef<Conn, Stream> ref_;
  ReadyChunks ready_;
};

// Both halves of a stream the connection just opened.
template <class Conn, class Stream>
TunnelStream make_tunnel_stream(const std::shared_ptr<ConnHold<Conn>>& hold, const std::shared_ptr<Stream>& st) {
  return TunnelStream(std::make_unique<StreamSendHalf<Conn, Stream>>(hold, st),
                      std::make_unique<StreamRecvHalf<Conn, Stream>>(hold, st), hold->conn->strand());
}

}  // namespace masque::core
