/*
 * Turns a packet into a length-prefixed frame and parses one frame from the front of a byte
 * sequence that may be split over segments. The allocating Write passes its exactly sized buffer
 * to the other Write. TryRead settles the length limits first, then completeness, then the
 * heartbeat body size, and copies the body last; Read runs it and turns its failure statuses into
 * exceptions.
 */
#include "Assets/script/Net/Kcp/FrameCodec.h"

#include <fmt/format.h>

#include <cstring>

#include "Assets/script/Net/ByteHelper.h"

namespace {

constexpr std::size_t kHeaderBytes = FrameCodec::LengthSize + TempNetPackage::headLen;  // 17

int32_t BigInt32(const uint8_t* p) noexcept {
    // Each byte is widened to unsigned before the shift, so a first byte of 0x80 or more is not
    // shifted into the sign bit of an int.
    return static_cast<int32_t>((static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
                                (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]));
}

int64_t BigInt64(const uint8_t* p) noexcept {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
    return static_cast<int64_t>(v);
}

}  // namespace

std::vector<uint8_t> FrameCodec::Write(const TempNetPackage& package) {
    std::vector<uint8_t> frame(FrameSize(package));
    Write(frame, package);
    return frame;
}

void FrameCodec::Write(std::span<uint8_t> dst, const TempNetPackage& package) {
    const std::size_t size = FrameSize(package);
    if (dst.size() < size)
        throw std::invalid_argument(fmt::format("Frame needs {} bytes, buffer holds {}", size, dst.size()));
    int32_t offset = 0;
    // The length goes first because the reader sizes the frame by it: a 3-byte body gives length
    // 16 in a 20-byte frame.
    ByteHelper::Write(dst, package.Length(), offset);
    ByteHelper::Write(dst, package, offset);
}

FrameReadResult FrameCodec::TryRead(const eng::ByteSequence& input, std::vector<uint8_t>& scratch) {
    FrameReadResult r;
    const std::size_t have = input.Length();
    if (have < static_cast<std::size_t>(LengthSize)) return r;

    // The header is read from the first segment in place when it holds all 17 bytes (the usual
    // case), else gathered; only the bytes that are there are gathered.
    uint8_t gathered[kHeaderBytes];
    const uint8_t* head = input.First().data();
    const std::size_t headHave = std::min(have, kHeaderBytes);
    if (input.First().size() < headHave) {
        input.CopyTo(0, std::span<uint8_t>(gathered, headHave));
        head = gathered;
    }

    const int32_t length = BigInt32(head);
    r.length = length;
    // Both limits are tested before completeness, so a bad length is reported once 4 bytes are
    // there instead of waiting for a body.
    if (length < MinFrameLength) {
        r.status = FrameReadStatus::BadLength;
        r.error = fmt::format("Invalid packet size: {} bytes, a frame holds at least its {}-byte header", length,
                              MinFrameLength);
        return r;
    }
    if (length > MAX_RECV_SIZE) {
        r.status = FrameReadStatus::BadLength;
        r.error = fmt::format("Packet size from client exceeds limit: {} bytes, max {} bytes", length, MAX_RECV_SIZE);
        return r;
    }
    // The subtraction cannot wrap, as at least 4 bytes are present. Past this check the input
    // holds at least 17 bytes, so the header at head is complete; before it only the length field
    // may be read.
    if (have - LengthSize < static_cast<std::size_t>(length)) return r;

    const std::size_t bodyLen = static_cast<std::size_t>(length - MinFrameLength);
    const uint8_t flag = head[4];
    // Checked before the copy, since the heart id is later read from the first 4 bytes of scratch.
    if (flag == NetPackageFlag::HEART && bodyLen < 4) {
        r.status = FrameReadStatus::ShortHeartBody;
        r.error = fmt::format("Heartbeat body too short: {} bytes, the heart id needs 4", bodyLen);
        return r;
    }

    scratch.resize(bodyLen);
    if (bodyLen > 0) input.CopyTo(kHeaderBytes, std::span<uint8_t>(scratch.data(), bodyLen));

    r.status = FrameReadStatus::Frame;
    r.flag = flag;
    r.netId = BigInt64(head + 5);
    r.innerServerId = BigInt32(head + 13);
    r.body = std::span<const uint8_t>(scratch.data(), bodyLen);
    r.consumed = static_cast<std::size_t>(LengthSize) + static_cast<std::size_t>(length);
    if (flag == NetPackageFlag::HEART) r.heartId = BigInt32(scratch.data());
    return r;
}

FrameReadResult FrameCodec::Read(const eng::ByteSequence& input, std::vector<uint8_t>& scratch) {
    FrameReadResult r = TryRead(input, scratch);
    if (r.status == FrameReadStatus::BadLength) throw FrameLengthError(r.error);
    if (r.status == FrameReadStatus::ShortHeartBody) throw std::out_of_range(r.error);
    return r;
}
