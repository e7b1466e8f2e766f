// Frame reader under arbitrary bytes. Input layout: byte 0 picks how the rest is cut into
// segments (each segment gets its own heap block so a read across a boundary shows up under
// ASan); the rest is the stream. Checked for every input:
// - reading frames one after another over the segmented stream and over one contiguous copy
//   gives the same statuses, fields, bodies and consumed counts;
// - a frame consumes exactly 4 + length bytes, never more than is buffered; NoFrame and failures
//   consume nothing; failures carry a message;
// - writing a read frame back gives the same bytes, and reading those gives the same packet.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "Assets/script/Net/Kcp/FrameCodec.h"

namespace {

void Check(bool ok) {
    if (!ok) std::abort();
}

bool SameResult(const FrameReadResult& a, const FrameReadResult& b) {
    if (a.status != b.status || a.consumed != b.consumed) return false;
    if (a.status == FrameReadStatus::NoFrame) return true;
    if (a.length != b.length || a.error != b.error) return false;
    if (a.status != FrameReadStatus::Frame) return true;
    return a.flag == b.flag && a.netId == b.netId && a.innerServerId == b.innerServerId &&
           a.heartId == b.heartId && a.body.size() == b.body.size() &&
           (a.body.empty() || std::memcmp(a.body.data(), b.body.data(), a.body.size()) == 0);
}

void CheckInvariants(const FrameReadResult& r, const eng::ByteSequence& in) {
    switch (r.status) {
        case FrameReadStatus::NoFrame: Check(r.consumed == 0); break;
        case FrameReadStatus::BadLength:
            Check(r.consumed == 0 && !r.error.empty());
            Check(r.length < FrameCodec::MinFrameLength || r.length > FrameCodec::MAX_RECV_SIZE);
            break;
        case FrameReadStatus::ShortHeartBody:
            Check(r.consumed == 0 && !r.error.empty() && r.length < FrameCodec::MinFrameLength + 4);
            break;
        case FrameReadStatus::Frame:
            Check(r.length >= FrameCodec::MinFrameLength && r.length <= FrameCodec::MAX_RECV_SIZE);
            Check(r.consumed == 4 + static_cast<std::size_t>(r.length) && r.consumed <= in.Length());
            Check(r.body.size() == static_cast<std::size_t>(r.length) - TempNetPackage::headLen);
            Check(r.heartId.has_value() == (r.flag == NetPackageFlag::HEART));
            break;
    }
}

// Writes the frame back and reads it again.
void CheckRoundTrip(const FrameReadResult& r, const eng::ByteSequence& in) {
    const TempNetPackage pkg = r.Package();
    const std::vector<uint8_t> frame = FrameCodec::Write(pkg);
    Check(frame.size() == r.consumed);
    std::vector<uint8_t> original(r.consumed);
    in.CopyTo(0, original);
    Check(frame == original);

    std::vector<uint8_t> scratch;
    const FrameReadResult again = FrameCodec::TryRead(eng::ByteSequence(std::span<const uint8_t>(frame)), scratch);
    Check(SameResult(r, again));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const uint8_t pattern = data[0];
    const std::span<const uint8_t> stream(data + 1, size - 1);

    // Segments of 1..8 bytes chosen from the pattern's bits, or one block when pattern is 0;
    // an empty segment now and then as well.
    std::vector<std::unique_ptr<uint8_t[]>> blocks;
    std::vector<eng::ByteSequence::Segment> segments;
    std::size_t pos = 0;
    unsigned step = 0;
    while (pos < stream.size()) {
        std::size_t n = pattern == 0 ? stream.size() : ((pattern >> (step % 8)) & 7u) + 1;
        n = std::min(n, stream.size() - pos);
        auto block = std::make_unique<uint8_t[]>(n);
        std::memcpy(block.get(), stream.data() + pos, n);
        segments.emplace_back(block.get(), n);
        blocks.push_back(std::move(block));
        if ((pattern & 0x80) && step % 3 == 0) segments.emplace_back();
        pos += n;
        ++step;
    }

    eng::ByteSequence split{std::span<const eng::ByteSequence::Segment>(segments)};
    eng::ByteSequence whole{stream};
    Check(split.Length() == whole.Length());

    std::vector<uint8_t> scratchA, scratchB;
    for (;;) {
        const FrameReadResult a = FrameCodec::TryRead(split, scratchA);
        const FrameReadResult b = FrameCodec::TryRead(whole, scratchB);
        Check(SameResult(a, b));
        CheckInvariants(a, split);
        if (!a.HasFrame()) break;
        CheckRoundTrip(a, split);
        split = split.Slice(a.consumed);
        whole = whole.Slice(a.consumed);
    }
    return 0;
}
