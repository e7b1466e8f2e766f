#include "Tools/gateway-sim/frame_io.hpp"

#include <fmt/format.h>

#include "Tools/gateway-sim/gateway_sim.hpp"

namespace gcsim::detail {
namespace {

std::uint64_t ReadBE(std::span<const std::uint8_t> b, std::size_t at, std::size_t width) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < width; ++i) v = (v << 8) | b[at + i];
    return v;
}

void WriteBE(std::vector<std::uint8_t>& out, std::uint64_t v, std::size_t width) {
    for (std::size_t i = width; i-- > 0;) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

}  // namespace

CutResult CutFrame(std::span<const std::uint8_t> bytes) {
    CutResult r;
    if (bytes.size() < 4) return r;
    const auto length = static_cast<std::int32_t>(static_cast<std::uint32_t>(ReadBE(bytes, 0, 4)));
    r.lengthField = length;
    if (length < kHeadLen || length > kMaxFrameLength) {
        r.status = CutStatus::Bad;
        r.error = fmt::format("frame length {} outside {}..{}", length, kHeadLen, kMaxFrameLength);
        return r;
    }
    const auto total = 4 + static_cast<std::size_t>(length);
    if (bytes.size() < total) return r;
    r.status = CutStatus::Frame;
    r.consumed = total;
    r.frame.flag = bytes[4];
    r.frame.netId = static_cast<std::int64_t>(ReadBE(bytes, 5, 8));
    r.frame.serverId = static_cast<std::int32_t>(static_cast<std::uint32_t>(ReadBE(bytes, 13, 4)));
    r.frame.body = bytes.subspan(4 + kHeadLen, static_cast<std::size_t>(length - kHeadLen));
    return r;
}

std::vector<std::uint8_t> BuildFrame(std::uint8_t flag, std::int64_t netId, std::int32_t serverId,
                                     std::span<const std::uint8_t> body) {
    std::vector<std::uint8_t> out;
    out.reserve(4 + kHeadLen + body.size());
    WriteBE(out, static_cast<std::uint32_t>(kHeadLen + body.size()), 4);
    out.push_back(flag);
    WriteBE(out, static_cast<std::uint64_t>(netId), 8);
    WriteBE(out, static_cast<std::uint32_t>(serverId), 4);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

std::vector<std::uint8_t> BuildRawFrame(std::int32_t lengthField, std::uint8_t flag, std::int64_t netId,
                                        std::int32_t serverId, std::size_t bodyBytes) {
    std::vector<std::uint8_t> body(bodyBytes, 0);
    auto out = BuildFrame(flag, netId, serverId, body);
    const auto v = static_cast<std::uint32_t>(lengthField);
    for (int i = 0; i < 4; ++i) out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * (3 - i)));
    return out;
}

}  // namespace gcsim::detail
