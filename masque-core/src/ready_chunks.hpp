#pragma once
// Chunks a tunnel receive half took from its stream in one hop, handed out one at a time.

#include <optional>
#include <vector>

#include "masque/core/bytes.hpp"

namespace masque::core {

class ReadyChunks {
 public:
  void fill(std::vector<Bytes> chunks) {
    chunks_ = std::move(chunks);
    next_ = 0;
  }

  std::optional<Bytes> take() {
    if (next_ == chunks_.size()) return std::nullopt;
    auto chunk = std::move(chunks_[next_++]);
    // Released once handed out: an idle stream keeps no storage.
    if (next_ == chunks_.size()) fill({});
    return chunk;
  }

 private:
  std::vector<Bytes> chunks_;
  std::size_t next_ = 0;
};

}  // namespace masque::core
