// Padding framing throughput against a plain memcpy of the same bytes, measured in one run:
// 16 KiB writes with the engine's frame length of 1300. Prints the ratio at the end (target:
// encode + decode at 40 % of memcpy or better).

#include <cstring>
#include <deque>
#include <map>

#include <benchmark/benchmark.h>

#include "masque/core/padding.hpp"

namespace {

using namespace masque::core;

constexpr std::size_t WRITE_SIZE = 16 * 1024;
// The engine's default frame length.
constexpr std::size_t FRAME_LEN = 1300;

Bytes payload() {
  std::vector<std::uint8_t> v(WRITE_SIZE);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<std::uint8_t>(i * 31 + 7);
  return Bytes::take(std::move(v));
}

// The two ends of an in-memory stream: what one half sends, the other receives.
struct Pipe {
  std::deque<Bytes> chunks;
};
class PipeSend final : public TunnelSendHalf {
 public:
  explicit PipeSend(std::shared_ptr<Pipe> p) : p_(std::move(p)) {}
  asio::awaitable<Result<void>> send(Bytes data) override {
    p_->chunks.push_back(std::move(data));
    co_return Result<void>{};
  }
  asio::awaitable<Result<void>> finish() override { co_return Result<void>{}; }

 private:
  std::shared_ptr<Pipe> p_;
};
class PipeRecv final : public TunnelRecvHalf {
 public:
  explicit PipeRecv(std::shared_ptr<Pipe> p) : p_(std::move(p)) {}
  asio::awaitable<Result<std::optional<Bytes>>> recv() override {
    if (p_->chunks.empty()) co_return std::optional<Bytes>();
    Bytes b = std::move(p_->chunks.front());
    p_->chunks.pop_front();
    co_return std::optional<Bytes>(std::move(b));
  }

 private:
  std::shared_ptr<Pipe> p_;
};

void BM_Memcpy(benchmark::State& state) {
  const Bytes src = payload();
  std::vector<std::uint8_t> dst(WRITE_SIZE);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), src.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * WRITE_SIZE));
}
BENCHMARK(BM_Memcpy);

// The stream halves as the relay uses them: one send per write, recv until it is all back.
void BM_PaddingSendRecv(benchmark::State& state) {
  const Bytes src = payload();
  auto pipe = std::make_shared<Pipe>();
  PaddedSender tx(std::make_unique<PipeSend>(pipe), FRAME_LEN);
  PaddedReceiver rx(std::make_unique<PipeRecv>(pipe), FRAME_LEN);
  asio::io_context ctx;
  auto body = [&]() -> asio::awaitable<void> {
    for (auto _ : state) {
      (void)co_await tx.send(src);
      std::size_t got = 0;
      while (got < WRITE_SIZE) {
        auto r = co_await rx.recv();
        got += (*r)->size();
        benchmark::DoNotOptimize((*r)->data());
      }
    }
  };
  asio::co_spawn(ctx, body(), asio::detached);
  ctx.run();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * WRITE_SIZE));
}
BENCHMARK(BM_PaddingSendRecv);

// The framing codec alone, without the coroutine plumbing.
void BM_PaddingCodec(benchmark::State& state) {
  const Bytes src = payload();
  ByteQueue q;
  for (auto _ : state) {
    q.push(encode_padded(src, FRAME_LEN));
    while (auto frame = cut_padded_frame(q, FRAME_LEN)) benchmark::DoNotOptimize(frame->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * WRITE_SIZE));
}
BENCHMARK(BM_PaddingCodec);

// Keeps each benchmark's throughput for the ratio line (the median when repeated).
class RatioReporter final : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median") continue;
      auto it = r.counters.find("bytes_per_second");
      if (it != r.counters.end()) rate[r.run_name.str()] = it->second.value;
    }
  }
  std::map<std::string, double> rate;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const double base = reporter.rate["BM_Memcpy"];
  if (base <= 0) return 0;
  for (const char* name : {"BM_PaddingSendRecv", "BM_PaddingCodec"}) {
    if (!reporter.rate.contains(name)) continue;
    std::printf("%s: %.0f %% of memcpy throughput (16 KiB writes, frame length %zu; target >= 40 %%)\n", name,
                100.0 * reporter.rate[name] / base, FRAME_LEN);
  }
  return 0;
}
