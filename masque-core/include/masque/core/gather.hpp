#pragma once
// Writing many small chunks (a run of unpadded frames, say) with few system calls.

#include <span>
#include <vector>

#include "masque/core/asio.hpp"
#include "masque/core/bytes.hpp"
#include "masque/core/tunnel.hpp"

namespace masque::core {

// Chunks per gathered write, and the bytes after which a batch stops growing.
inline constexpr std::size_t GATHER_CHUNKS = 64;
inline constexpr std::size_t GATHER_BYTES = 256 * 1024;

// `first` plus the chunks `from` already holds in memory (try_recv), within the limits above.
inline std::vector<Bytes> gather_ready(Bytes first, TunnelRecvHalf& from) {
  std::vector<Bytes> batch;
  std::size_t bytes = first.size();
  batch.push_back(std::move(first));
  while (batch.size() < GATHER_CHUNKS && bytes < GATHER_BYTES) {
    auto more = from.try_recv();
    if (!more) break;
    bytes += more->size();
    batch.push_back(std::move(*more));
  }
  return batch;
}

// Writes all of `chunks`, in order. async_write would split a gather into 16 buffers per
// system call; async_write_some takes up to 64.
template <class Stream>
asio::awaitable<SystemError> write_chunks(Stream& stream, const std::vector<Bytes>& chunks) {
  std::vector<asio::const_buffer> buffers;
  buffers.reserve(chunks.size());
  for (const auto& c : chunks) {
    if (!c.empty()) buffers.emplace_back(c.data(), c.size());
  }
  std::span<asio::const_buffer> rest(buffers);
  while (!rest.empty()) {
    auto [ec, n] = co_await stream.async_write_some(rest, use_nothrow);
    if (ec) co_return ec;
    while (n > 0) {
      if (n >= rest.front().size()) {
        n -= rest.front().size();
        rest = rest.subspan(1);
      } else {
        rest.front() += n;
        n = 0;
      }
    }
  }
  co_return SystemError{};
}

}  // namespace masque::core
