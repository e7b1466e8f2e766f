#pragma once
// Frames on the gateway TCP stream: a 4-byte big-endian length (13 + body length), then the
// packet (flag, netId, innerServerId, body). The writer builds one exactly sized buffer per
// frame; the reader cuts one frame from the front of the bytes buffered so far.
//
// Stateless, any thread. The reader never consumes: it tells the caller how many bytes the frame
// took, and on an incomplete or malformed frame the caller keeps every byte.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "Assets/script/Net/Kcp/NetPackage.h"
#include "Engine/io/byte_sequence.hpp"

enum class FrameReadStatus : uint8_t {
    NoFrame,         // fewer bytes than a whole frame: wait for more
    Frame,           // one frame read; `consumed` bytes belong to it
    BadLength,       // length field <= 12 or > MAX_RECV_SIZE
    ShortHeartBody,  // a HEART frame whose body holds fewer than 4 bytes
};

// A length field outside 13..MAX_RECV_SIZE.
class FrameLengthError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct FrameReadResult {
    FrameReadStatus status = FrameReadStatus::NoFrame;
    uint8_t flag = 0;
    int64_t netId = 0;
    int32_t innerServerId = 0;
    std::span<const uint8_t> body;  // in the caller's scratch buffer
    std::size_t consumed = 0;       // 4 + length for a frame, 0 otherwise
    int32_t length = 0;             // the length field, once 4 bytes were there
    std::optional<int32_t> heartId; // HEART frames: the big-endian int in body bytes 0..3
    std::string error;              // failures: the message

    bool HasFrame() const noexcept { return status == FrameReadStatus::Frame; }
    bool Failed() const noexcept {
        return status == FrameReadStatus::BadLength || status == FrameReadStatus::ShortHeartBody;
    }
    // The frame as a packet (isOk true) whose body views the scratch buffer.
    TempNetPackage Package() const noexcept {
        return TempNetPackage(flag, netId, innerServerId, body);
    }
};

class FrameCodec {
public:
    static constexpr int32_t LengthSize = 4;            // the length field
    // The largest length field a received frame may have (5 MiB): the socket's receive limit,
    // KcpTcpClientSocket::MAX_RECV_SIZE. Kept here because the codec stands alone (the simulator
    // and the fuzz targets use it without the socket).
    static constexpr int32_t MAX_RECV_SIZE = 5242880;
    static constexpr int32_t MinFrameLength = TempNetPackage::headLen;

    // Bytes a frame for `package` takes: body length + 17.
    static std::size_t FrameSize(const TempNetPackage& package) noexcept {
        return package.body.size() + LengthSize + TempNetPackage::headLen;
    }
    // One frame for `package` in one buffer of exactly FrameSize(package) bytes. The sending
    // side applies no length limit.
    static std::vector<uint8_t> Write(const TempNetPackage& package);
    // Lays the frame into dst[0, FrameSize). dst too small: std::invalid_argument.
    static void Write(std::span<uint8_t> dst, const TempNetPackage& package);

    // Reads the frame at the front of `input`. The body is copied into `scratch` (resized to the
    // body length) and result.body views it, valid until scratch changes. Never throws for any
    // input bytes (only std::bad_alloc); failures come back as BadLength / ShortHeartBody with
    // the message in result.error and consumed 0.
    static FrameReadResult TryRead(const eng::ByteSequence& input, std::vector<uint8_t>& scratch);

    // As TryRead, but failures are thrown: FrameLengthError (a std::runtime_error) for a bad
    // length field, std::out_of_range for a short HEART body; the result is then NoFrame or Frame.
    static FrameReadResult Read(const eng::ByteSequence& input, std::vector<uint8_t>& scratch);
};
