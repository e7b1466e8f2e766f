// Frame reader throughput against memcpy of the same bytes. Each iteration reads every frame of
// a ~64 KiB stream (body copied to scratch, as the socket does); the memcpy reference copies the
// same stream once. Compare bytes_per_second of matching body sizes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "Assets/script/Net/Kcp/FrameCodec.h"

namespace {

// Upper bound rather than exact length: MakeStream adds whole frames only, so a stream usually
// ends a little short of it.
constexpr std::size_t kStreamBytes = 64 * 1024;

// Encodes one frame and repeats it, returning the bytes and setting frames to the number of
// copies. A frame larger than kStreamBytes would give an empty stream and a count of 0.
std::vector<uint8_t> MakeStream(std::size_t bodySize, std::size_t& frames) {
    std::vector<uint8_t> body(bodySize);
    for (std::size_t i = 0; i < bodySize; ++i) body[i] = static_cast<uint8_t>(i);
    const std::vector<uint8_t> one = FrameCodec::Write(TempNetPackage(NetPackageFlag::MSG, 5, 40372, body));
    std::vector<uint8_t> stream;
    frames = 0;
    // The size is checked before appending, so no frame is cut off at the end. With a 47-byte
    // frame, 1394 copies fit and make 65518 bytes; one more would pass 65536.
    while (stream.size() + one.size() <= kStreamBytes) {
        stream.insert(stream.end(), one.begin(), one.end());
        ++frames;
    }
    return stream;
}

void BM_ReadFrames(benchmark::State& state) {
    std::size_t frames = 0;
    const std::vector<uint8_t> stream = MakeStream(static_cast<std::size_t>(state.range(0)), frames);
    // Declared outside the timed loop so that storage grown for one body can be reused for later
    // ones.
    std::vector<uint8_t> scratch;
    for (auto _ : state) {
        // Each iteration starts with a new view of the whole stream, because the inner loop slices
        // it forward until no complete frame is left.
        eng::ByteSequence in{std::span<const uint8_t>(stream)};
        for (;;) {
            const FrameReadResult r = FrameCodec::TryRead(in, scratch);
            if (!r.HasFrame()) break;
            benchmark::DoNotOptimize(r.body.data());
            in = in.Slice(r.consumed);
        }
        benchmark::ClobberMemory();
    }
    // Counts whole frames, headers included, which keeps the rate comparable with the memcpy of
    // the same stream.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * frames));
}

// The same stream in 4 KiB pipe-sized segments, so frames straddle segment boundaries.
void BM_ReadFramesSegmented(benchmark::State& state) {
    std::size_t frames = 0;
    const std::vector<uint8_t> stream = MakeStream(static_cast<std::size_t>(state.range(0)), frames);
    std::vector<eng::ByteSequence::Segment> segs;
    // Segments are views into stream, which must stay alive and unresized. With 47-byte frames, 87
    // fill 4089 bytes of the first segment, so the next has 7 bytes there and 40 in the second.
    for (std::size_t pos = 0; pos < stream.size(); pos += 4096)
        segs.push_back(std::span<const uint8_t>(stream).subspan(pos, std::min<std::size_t>(4096, stream.size() - pos)));
    std::vector<uint8_t> scratch;
    for (auto _ : state) {
        eng::ByteSequence in{std::span<const eng::ByteSequence::Segment>(segs)};
        for (;;) {
            const FrameReadResult r = FrameCodec::TryRead(in, scratch);
            if (!r.HasFrame()) break;
            benchmark::DoNotOptimize(r.body.data());
            in = in.Slice(r.consumed);
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * frames));
}

void BM_MemcpyReference(benchmark::State& state) {
    std::size_t frames = 0;
    const std::vector<uint8_t> stream = MakeStream(static_cast<std::size_t>(state.range(0)), frames);
    // Allocated and zero-filled before timing, so the loop measures the copy alone.
    std::vector<uint8_t> dst(stream.size());
    for (auto _ : state) {
        std::memcpy(dst.data(), stream.data(), stream.size());
        benchmark::DoNotOptimize(dst.data());
        // Together with DoNotOptimize on the pointer, this makes the compiler treat the copied
        // bytes as observed, so the memcpy can't be dropped.
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * frames));
}

// Frame writer: one exactly sized buffer per frame.
void BM_WriteFrame(benchmark::State& state) {
    std::vector<uint8_t> body(static_cast<std::size_t>(state.range(0)), 0x5A);
    const TempNetPackage p(NetPackageFlag::MSG, 5, 40372, body);
    for (auto _ : state) {
        // The buffer is created and freed inside the loop, so its allocation is part of the
        // measured cost.
        std::vector<uint8_t> frame = FrameCodec::Write(p);
        benchmark::DoNotOptimize(frame.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * FrameCodec::FrameSize(p)));
}

}  // namespace

// Arguments are body sizes in bytes; equal arguments give the memcpy and both readers identical
// streams.
BENCHMARK(BM_MemcpyReference)->Arg(30)->Arg(1024);
BENCHMARK(BM_ReadFrames)->Arg(30)->Arg(1024);
BENCHMARK(BM_ReadFramesSegmented)->Arg(30)->Arg(1024);
BENCHMARK(BM_WriteFrame)->Arg(30)->Arg(1024);

BENCHMARK_MAIN();
