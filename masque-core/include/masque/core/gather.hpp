#pragma once
// Writing many small chunks (a run of unpadded frames, say) with few system calls.

#include <span>
#include <vector>

#include "masque/core/asio.hpp"
#include "masque/core/bytes.hpp"
#include "masque/core/socket_to_stream.hpp"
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

// Writes all of `chunks`, in order, in as few system calls as the socket takes.
inline asio::awaitable<SystemError> write_chunks(asio::ip::tcp::socket& to, const std::vector<Bytes>& chunks) {
  std::vector<asio::const_buffer> buffers;
  buffers.reserve(chunks.size());
  for (const auto& c : chunks) {
    if (!c.empty()) buffers.emplace_back(c.data(), c.size());
  }
  co_return co_await write_ready(to, buffers);
}

}  // namespace masque::core
