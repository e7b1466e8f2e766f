/*
 * Translates between the simulator's Frame and CutResult and the codec in FrameCodec, so that both
 * ends of the link share one wire format. Incoming bytes go through CutFrame(), outgoing ones
 * through BuildFrame(), and BuildRawFrame() falsifies the length field of a frame built the normal
 * way.
 */
#include "Tools/gateway-sim/frame_io.hpp"

#include "Assets/script/Net/ByteHelper.h"
#include "Assets/script/Net/Kcp/FrameCodec.h"
#include "Engine/io/byte_sequence.hpp"
#include "Tools/gateway-sim/gateway_sim.hpp"

namespace gcsim::detail {

// The simulator keeps its own copies of these constants; a codec value that changes alone stops
// the build here.
static_assert(FrameCodec::MAX_RECV_SIZE == kMaxFrameLength);
static_assert(TempNetPackage::headLen == kHeadLen);
static_assert(NetPackageFlag::SYN == kind::SYN && NetPackageFlag::ACK == kind::ACK &&
              NetPackageFlag::HEART == kind::HEART && NetPackageFlag::CLOSE == kind::CLOSE &&
              NetPackageFlag::NO_INNER_SERVER == kind::NO_INNER_SERVER && NetPackageFlag::PING == kind::PING &&
              NetPackageFlag::NO_GATE_CONNECT == kind::NO_GATE_CONNECT && NetPackageFlag::MSG == kind::MSG);

CutResult CutFrame(std::span<const std::uint8_t> bytes, std::vector<std::uint8_t>& scratch) {
    CutResult r;
    const FrameReadResult read = FrameCodec::TryRead(eng::ByteSequence(bytes), scratch);
    r.lengthField = read.length;
    if (read.Failed()) {
        r.status = CutStatus::Bad;
        r.error = read.error;
        return r;
    }
    // status is still NeedMore from its default, with consumed at 0.
    if (!read.HasFrame()) return r;
    r.status = CutStatus::Frame;
    r.consumed = read.consumed;
    r.frame.flag = read.flag;
    r.frame.netId = read.netId;
    r.frame.serverId = read.innerServerId;
    // The body stays valid until scratch is next written, usually by the following CutFrame().
    r.frame.body = read.body;
    return r;
}

std::vector<std::uint8_t> BuildFrame(std::uint8_t flag, std::int64_t netId, std::int32_t serverId,
                                     std::span<const std::uint8_t> body) {
    return FrameCodec::Write(TempNetPackage(flag, netId, serverId, body));
}

std::vector<std::uint8_t> BuildRawFrame(std::int32_t lengthField, std::uint8_t flag, std::int64_t netId,
                                        std::int32_t serverId, std::size_t bodyBytes) {
    const std::vector<std::uint8_t> body(bodyBytes, 0);
    auto out = BuildFrame(flag, netId, serverId, body);
    // Overwrites the field at offset 0 afterwards, leaving header and body as built.
    ByteHelper::Write(out, lengthField, 0);
    return out;
}

}  // namespace gcsim::detail
