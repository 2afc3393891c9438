#pragma once
// Scripted stream halves for tests of the layers that wrap them.

#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "masque/core/tunnel.hpp"

namespace masque::testing {

// What a RecordingSendHalf saw.
struct SendLog {
  std::mutex mu;
  std::vector<std::vector<std::uint8_t>> sends;
  int finishes = 0;
  std::vector<std::vector<std::uint8_t>> snapshot() {
    std::lock_guard lk(mu);
    return sends;
  }
};

// Records every send and finish; fails them with `error` when one is set.
class RecordingSendHalf final : public core::TunnelSendHalf {
 public:
  explicit RecordingSendHalf(std::shared_ptr<SendLog> log, std::optional<core::TunnelError> error = std::nullopt)
      : log_(std::move(log)), error_(std::move(error)) {}
  asio::awaitable<core::Result<void>> send(core::Bytes data) override {
    if (error_) co_return core::fail(*error_);
    std::lock_guard lk(log_->mu);
    log_->sends.push_back(data.to_vector());
    co_return core::Result<void>{};
  }
  asio::awaitable<core::Result<void>> finish() override {
    if (error_) co_return core::fail(*error_);
    std::lock_guard lk(log_->mu);
    ++log_->finishes;
    co_return core::Result<void>{};
  }

 private:
  std::shared_ptr<SendLog> log_;
  std::optional<core::TunnelError> error_;
};

// Hands out a fixed sequence of results, then the end of the stream forever.
class ScriptedRecvHalf final : public core::TunnelRecvHalf {
 public:
  using Item = core::Result<std::optional<core::Bytes>>;
  explicit ScriptedRecvHalf(std::deque<Item> items) : items_(std::move(items)) {}

  // Chunks of `data`, `step` bytes each, then the end of the stream.
  static std::unique_ptr<ScriptedRecvHalf> chunked(std::span<const std::uint8_t> data, std::size_t step) {
    std::deque<Item> items;
    for (std::size_t off = 0; off < data.size(); off += step)
      items.emplace_back(core::Bytes::copy(data.subspan(off, std::min(step, data.size() - off))));
    return std::make_unique<ScriptedRecvHalf>(std::move(items));
  }

  asio::awaitable<Item> recv() override {
    if (items_.empty()) co_return Item(std::nullopt);
    Item it = std::move(items_.front());
    items_.pop_front();
    co_return it;
  }

  // The next item when it is a chunk; the end and errors are left for recv().
  std::optional<core::Bytes> try_recv() override {
    if (items_.empty() || !items_.front() || !*items_.front()) return std::nullopt;
    auto chunk = std::move(**items_.front());
    items_.pop_front();
    return chunk;
  }

 private:
  std::deque<Item> items_;
};

}  // namespace masque::testing
