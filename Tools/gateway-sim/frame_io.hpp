#pragma once
// Frame building and cutting for the simulator's side of the link.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace gcsim::detail {

struct Frame {
    std::uint8_t flag = 0;
    std::int64_t netId = 0;
    std::int32_t serverId = 0;
    std::span<const std::uint8_t> body;  // view into the scratch buffer given to CutFrame
};

enum class CutStatus { Frame, NeedMore, Bad };

struct CutResult {
    CutStatus status = CutStatus::NeedMore;
    Frame frame;              // when Frame
    std::size_t consumed = 0;  // bytes of the frame, length field included, when Frame
    std::int32_t lengthField = 0;
    std::string error;  // when Bad: why the bytes cannot be a frame
};

// Reads the first frame of `bytes` with the receive limits (13 <= length <= kMaxFrameLength, a
// HEART body of at least 4 bytes). The body is copied into `scratch`. Consumes nothing unless a
// whole frame is there.
CutResult CutFrame(std::span<const std::uint8_t> bytes, std::vector<std::uint8_t>& scratch);

// One whole frame: length field, header, body.
std::vector<std::uint8_t> BuildFrame(std::uint8_t flag, std::int64_t netId, std::int32_t serverId,
                                     std::span<const std::uint8_t> body);

// A frame whose length field says `lengthField` while `bodyBytes` body bytes follow the header.
// Used to send deliberately broken frames; lengthField may be anything.
std::vector<std::uint8_t> BuildRawFrame(std::int32_t lengthField, std::uint8_t flag, std::int64_t netId,
                                        std::int32_t serverId, std::size_t bodyBytes);

}  // namespace gcsim::detail
