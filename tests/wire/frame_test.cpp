// Frames on the TCP stream: the writer's exact bytes and the reader over whole, split and
// multi-segment input.
#include <gtest/gtest.h>

#include <deque>

#include "Assets/script/Net/Kcp/FrameCodec.h"
#include "wire_test_util.hpp"

using wiretest::Cat;
using wiretest::Hex;
using wiretest::Segmented;

namespace {

// Pins down the wire form of a frame, a 4-byte big-endian length followed by a 13-byte header and
// the body, and checks that the reader recovers it from whole, cut and chunked input. HeartBody
// builds the 30-byte heartbeat body, with the id in its first four bytes and zeros after it. A
// result's body can live in the scratch buffer passed to the reader, so Own copies a frame into a
// Got before that buffer is used again. The stream tests write five frames with MakeStream and
// read them back with DrainFrames, which must give the same list however the bytes are divided.
std::vector<uint8_t> HeartBody(int32_t id) {
    std::vector<uint8_t> b(30, 0);
    b[0] = static_cast<uint8_t>(id >> 24);
    b[1] = static_cast<uint8_t>(id >> 16);
    b[2] = static_cast<uint8_t>(id >> 8);
    b[3] = static_cast<uint8_t>(id);
    return b;
}

// The scratch buffer comes from the caller because the returned body can point into it; a local
// one here would leave that body dangling.
FrameReadResult ReadWhole(const std::vector<uint8_t>& bytes, std::vector<uint8_t>& scratch) {
    return FrameCodec::TryRead(eng::ByteSequence(std::span<const uint8_t>(bytes)), scratch);
}

// What a frame carried, owned, for comparing runs.
struct Got {
    uint8_t flag;
    int64_t netId;
    int32_t innerServerId;
    std::vector<uint8_t> body;
    // Set for heartbeats; the other kinds are expected to carry nullopt, which differs from an id
    // of 0.
    std::optional<int32_t> heartId;
    // Compares the body by content, which works because it is a vector; a span has no equality
    // operator.
    bool operator==(const Got&) const = default;
};

Got Own(const FrameReadResult& r) {
    return {r.flag, r.netId, r.innerServerId, {r.body.begin(), r.body.end()}, r.heartId};
}

// Length 0D is 13: one flag byte, eight of netId and four of innerServerId. The four length bytes
// do not count themselves, so the frame takes 17 bytes. The last two bytes, 9D B4, are 40372.
const std::vector<uint8_t> kSyn = Hex("00 00 00 0D 10 00 00 00 00 00 00 00 00 00 00 9D B4");
const std::vector<uint8_t> kAck = Hex("00 00 00 0D 1F 00 00 00 00 00 00 00 05 00 00 00 00");
// Length 2B is 43, the 13 header bytes plus a 30-byte body. That body begins with the id 2 in four
// bytes, and the 26 zeros fill the rest.
const std::vector<uint8_t> kHeart =
    Cat(Hex("00 00 00 2B 27 00 00 00 00 00 00 00 05 00 00 9D B4 00 00 00 02"), std::vector<uint8_t>(26, 0));

}  // namespace

TEST(FrameWriter, WorkedExamplesByteForByte) {
    EXPECT_EQ(FrameCodec::Write(TempNetPackage(NetPackageFlag::SYN, 0, 40372)), kSyn);
    EXPECT_EQ(FrameCodec::Write(TempNetPackage(NetPackageFlag::ACK, 5, 0)), kAck);
    const std::vector<uint8_t> body = HeartBody(2);
    const std::vector<uint8_t> heart = FrameCodec::Write(TempNetPackage(NetPackageFlag::HEART, 5, 40372, body));
    EXPECT_EQ(heart.size(), 47u);
    EXPECT_EQ(heart, kHeart);

    // A frame without a body needs 17 bytes, so this buffer is one short and the write must be
    // refused.
    std::vector<uint8_t> small(16);
    EXPECT_THROW(FrameCodec::Write(small, TempNetPackage(NetPackageFlag::SYN, 0, 1)), std::invalid_argument);
}

TEST(FrameReader, WorkedExamplesReadBack) {
    std::vector<uint8_t> scratch;
    FrameReadResult syn = ReadWhole(kSyn, scratch);
    ASSERT_TRUE(syn.HasFrame());
    // The outer parentheses keep the commas inside the braces from being read as macro argument
    // separators.
    EXPECT_EQ(Own(syn), (Got{NetPackageFlag::SYN, 0, 40372, {}, std::nullopt}));
    // consumed counts the length field as well, length does not: 4 + 13 = 17.
    EXPECT_EQ(syn.consumed, 17u);
    EXPECT_EQ(syn.length, 13);

    FrameReadResult ack = ReadWhole(kAck, scratch);
    ASSERT_TRUE(ack.HasFrame());
    EXPECT_EQ(Own(ack), (Got{NetPackageFlag::ACK, 5, 0, {}, std::nullopt}));
    const TempNetPackage pkg = ack.Package();
    EXPECT_TRUE(pkg.isOk);
    EXPECT_EQ(pkg.ToString(), "flag:ACK netId:5 innerServerId:0 bodyLen:0");

    // Reuses the scratch buffer, which is fine because the earlier results have already been
    // compared.
    FrameReadResult heart = ReadWhole(kHeart, scratch);
    ASSERT_TRUE(heart.HasFrame());
    EXPECT_EQ(Own(heart), (Got{NetPackageFlag::HEART, 5, 40372, HeartBody(2), 2}));
    EXPECT_EQ(heart.consumed, 47u);
    EXPECT_EQ(heart.body.data(), scratch.data()) << "the body lives in the caller's scratch buffer";
}

TEST(FrameReader, EdgeCasesOfLengthAndHeartbeat) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        FrameReadStatus status;
        std::size_t consumed;
        const char* error;  // exact failure message, or null
    };
    // Length 0F is 15, leaving 2 bytes of body after the header, half of what the id needs.
    const std::vector<uint8_t> heart2 = Hex("00 00 00 0F 27 00 00 00 00 00 00 00 05 00 00 00 00 00 01");
    // Length 11 is 17, so the body is exactly the four id bytes and nothing more: the smallest
    // heartbeat that is accepted.
    const std::vector<uint8_t> heart4 = Hex("00 00 00 11 27 00 00 00 00 00 00 00 05 00 00 00 00 7F FF FF FF");
    // The length is judged as soon as its four bytes are there: 00 00 00 0C fails with nothing
    // behind it, while 00 50 00 00, exactly 5242880, is allowed and waits for more. The limit
    // applies to the length field, without the four bytes of the field itself. Waiting and failing
    // both consume 0, so the status has to tell them apart.
    const Case cases[] = {
        {"nothing buffered", {}, FrameReadStatus::NoFrame, 0, nullptr},
        {"one byte", Hex("00"), FrameReadStatus::NoFrame, 0, nullptr},
        {"three bytes", Hex("00 00 00"), FrameReadStatus::NoFrame, 0, nullptr},
        {"length only", Hex("00 00 00 0D"), FrameReadStatus::NoFrame, 0, nullptr},
        {"one body byte missing", Hex("00 00 00 0E 6F 00 00 00 00 00 00 00 01 00 00 00 02"), FrameReadStatus::NoFrame,
         0, nullptr},
        {"empty body", kAck, FrameReadStatus::Frame, 17, nullptr},
        {"trailing bytes are left", Cat(kAck, Hex("00 00")), FrameReadStatus::Frame, 17, nullptr},
        {"length 12", Hex("00 00 00 0C"), FrameReadStatus::BadLength, 0,
         "Invalid packet size: 12 bytes, a frame holds at least its 13-byte header"},
        {"length 0 with a header's worth of bytes", Cat(Hex("00 00 00 00"), std::vector<uint8_t>(20, 0)),
         FrameReadStatus::BadLength, 0, "Invalid packet size: 0 bytes, a frame holds at least its 13-byte header"},
        {"negative length", Hex("FF FF FF FF 00"), FrameReadStatus::BadLength, 0,
         "Invalid packet size: -1 bytes, a frame holds at least its 13-byte header"},
        {"one over the limit", Hex("00 50 00 01"), FrameReadStatus::BadLength, 0,
         "Packet size from client exceeds limit: 5242881 bytes, max 5242880 bytes"},
        {"int max", Hex("7F FF FF FF 01 02"), FrameReadStatus::BadLength, 0,
         "Packet size from client exceeds limit: 2147483647 bytes, max 5242880 bytes"},
        {"the limit itself, incomplete", Hex("00 50 00 00 6F"), FrameReadStatus::NoFrame, 0, nullptr},
        {"heartbeat with a 2-byte body", heart2, FrameReadStatus::ShortHeartBody, 0,
         "Heartbeat body too short: 2 bytes, the heart id needs 4"},
        {"heartbeat with no body", Hex("00 00 00 0D 27 00 00 00 00 00 00 00 05 00 00 00 00"),
         FrameReadStatus::ShortHeartBody, 0, "Heartbeat body too short: 0 bytes, the heart id needs 4"},
        {"heartbeat with a 4-byte body", heart4, FrameReadStatus::Frame, 21, nullptr},
        {"short body of another kind is fine", Hex("00 00 00 0F 6F 00 00 00 00 00 00 00 05 00 00 00 00 00 01"),
         FrameReadStatus::Frame, 19, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> scratch;
        const FrameReadResult r = ReadWhole(c.bytes, scratch);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.consumed, c.consumed);
        EXPECT_EQ(r.error, c.error ? c.error : "");

        // The throwing form agrees, with the documented exception types.
        if (c.status == FrameReadStatus::BadLength) {
            try {
                (void)FrameCodec::Read(eng::ByteSequence(std::span<const uint8_t>(c.bytes)), scratch);
                ADD_FAILURE() << "no throw";
            } catch (const FrameLengthError& e) {
                EXPECT_STREQ(e.what(), c.error);
            }
        } else if (c.status == FrameReadStatus::ShortHeartBody) {
            try {
                (void)FrameCodec::Read(eng::ByteSequence(std::span<const uint8_t>(c.bytes)), scratch);
                ADD_FAILURE() << "no throw";
            } catch (const std::out_of_range& e) {
                EXPECT_STREQ(e.what(), c.error);
            }
        } else {
            // Incomplete input is not an error for Read either: it returns NoFrame as a status and
            // leaves exceptions to malformed frames.
            EXPECT_EQ(FrameCodec::Read(eng::ByteSequence(std::span<const uint8_t>(c.bytes)), scratch).status, c.status);
        }
    }

    std::vector<uint8_t> scratch;
    const FrameReadResult h = ReadWhole(heart4, scratch);
    EXPECT_EQ(h.heartId, std::numeric_limits<int32_t>::max());
}

TEST(FrameReader, AcceptsTheLargestFrame) {
    // The limit covers header and body together, so the largest body is 13 bytes below it. With
    // the length field the whole frame is 5242884 bytes.
    std::vector<uint8_t> body(static_cast<std::size_t>(FrameCodec::MAX_RECV_SIZE - 13));
    // Neighbouring bytes differ, so a body copied a few positions off would not compare equal.
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<uint8_t>(i * 7);
    const std::vector<uint8_t> frame = FrameCodec::Write(TempNetPackage(NetPackageFlag::MSG, 9, 1, body));
    ASSERT_EQ(frame.size(), 4u + 5242880u);
    // 5242880 is 00 50 00 00 in hex, which puts the 50 in the second byte.
    EXPECT_EQ(frame[1], 0x50);

    std::vector<uint8_t> scratch;
    const FrameReadResult r = ReadWhole(frame, scratch);
    ASSERT_TRUE(r.HasFrame()) << r.error;
    EXPECT_EQ(r.consumed, frame.size());
    // With both ends given, std::equal also fails when the lengths differ, without reading past
    // the shorter range.
    EXPECT_TRUE(std::equal(r.body.begin(), r.body.end(), body.begin(), body.end()));

    // Missing its last byte it is merely incomplete.
    const FrameReadResult partial =
        FrameCodec::TryRead(eng::ByteSequence(std::span<const uint8_t>(frame).first(frame.size() - 1)), scratch);
    EXPECT_EQ(partial.status, FrameReadStatus::NoFrame);
}

namespace {

// A stream of several frames of different kinds and the frames it holds.
struct Stream {
    std::vector<uint8_t> bytes;
    // In the order in which their bytes were appended, which is the order the reader has to
    // deliver.
    std::vector<Got> frames;
};

Stream MakeStream() {
    Stream s;
    const std::vector<uint8_t> msg = {'h', 'e', 'l', 'l', 'o', 0, 0xFF};
    // Four different bytes, so an id put together in the wrong order cannot pass.
    const std::vector<uint8_t> heart = HeartBody(0x01020304);
    const std::vector<uint8_t> big(300, 0x5A);
    // On the wire these take 17, 24, 47, 317 and 17 bytes, 422 in all. The ids of -1 check that
    // the sign survives in both widths.
    const TempNetPackage packets[] = {
        TempNetPackage(NetPackageFlag::ACK, 5, 0),
        TempNetPackage(NetPackageFlag::MSG, 5, 40372, msg),
        TempNetPackage(NetPackageFlag::HEART, 5, 40372, heart),
        TempNetPackage(NetPackageFlag::MSG, -1, -1, big),
        TempNetPackage(NetPackageFlag::CLOSE, 5, 0),
    };
    for (const TempNetPackage& p : packets) {
        s.bytes = Cat(s.bytes, FrameCodec::Write(p));
        // The expected frame is taken from the packet and not from a read, so the reader is
        // measured against what was meant to be written.
        s.frames.push_back({p.flag, p.netId, p.innerServerId, {p.body.begin(), p.body.end()},
                            p.flag == NetPackageFlag::HEART ? std::optional<int32_t>(0x01020304) : std::nullopt});
    }
    return s;
}

// Reads every whole frame at the front of `in`; returns the bytes consumed.
std::size_t DrainFrames(eng::ByteSequence in, std::vector<Got>& out) {
    std::vector<uint8_t> scratch;
    std::size_t used = 0;
    for (;;) {
        const FrameReadResult r = FrameCodec::TryRead(in, scratch);
        EXPECT_FALSE(r.Failed()) << r.error;
        if (!r.HasFrame()) return used;
        // The copy has to come before the next TryRead, which gets the same scratch buffer and may
        // overwrite this body.
        out.push_back(Own(r));
        // Summed over all frames, because the caller has to release this many bytes from the front
        // of its own storage.
        used += r.consumed;
        in = in.Slice(r.consumed);
    }
}

}  // namespace

TEST(FrameReader, SplitAtEveryByteReadsTheSameFrames) {
    const Stream s = MakeStream();
    // Both ends are included, so 422 bytes give 423 cuts. They fall inside length fields, headers
    // and bodies, between frames, and at 0 and 422, where one side holds nothing.
    for (std::size_t cut = 0; cut <= s.bytes.size(); ++cut) {
        SCOPED_TRACE(testing::Message() << "cut at " << cut);
        const Segmented two = Segmented::Cut(s.bytes, {cut});
        std::vector<Got> got;
        EXPECT_EQ(DrainFrames(two.View(), got), s.bytes.size());
        EXPECT_EQ(got, s.frames);
    }
}

TEST(FrameReader, FedInChunksLikeASocketReadsTheSameFrames) {
    // The byte pipe as the socket uses it: received chunks pile up; after each arrival every whole
    // frame is read and the consumed bytes are released from the front.
    const Stream s = MakeStream();
    // One byte at a time puts an arrival inside every field, 17 is the size of a frame without a
    // body, and the last entry delivers the whole stream at once.
    const std::size_t chunkSizes[] = {1, 2, 3, 10, 17, 100, s.bytes.size()};
    for (std::size_t chunk : chunkSizes) {
        SCOPED_TRACE(testing::Message() << chunk << " bytes at a time");
        // Chunks that still hold unread bytes, oldest first. Appending to a deque does not move
        // the vectors already in it.
        std::deque<std::vector<uint8_t>> pending;
        std::size_t frontOffset = 0;  // bytes of pending.front() already consumed
        std::vector<Got> got;
        int reads = 0;
        for (std::size_t pos = 0; pos < s.bytes.size(); pos += chunk) {
            // The last chunk may be shorter: 422 bytes in steps of 100 end with one of 22.
            const std::size_t n = std::min(chunk, s.bytes.size() - pos);
            pending.emplace_back(s.bytes.begin() + static_cast<long>(pos), s.bytes.begin() + static_cast<long>(pos + n));
            // Built anew for each arrival, because the spans point into chunks that the release
            // loop below may remove.
            std::vector<eng::ByteSequence::Segment> segs;
            for (std::size_t i = 0; i < pending.size(); ++i)
                segs.push_back(std::span<const uint8_t>(pending[i]).subspan(i == 0 ? frontOffset : 0));
            std::size_t used = DrainFrames(eng::ByteSequence(std::span<const eng::ByteSequence::Segment>(segs)), got);
            ++reads;
            // Gives back the consumed bytes chunk by chunk. With 10-byte chunks the first frame is
            // complete after the second arrival and uses 17 bytes: the front chunk takes 10 of
            // them and is dropped, and the other 7 become the offset into the next one.
            while (used > 0) {
                const std::size_t left = pending.front().size() - frontOffset;
                // Equality counts as finished. A chunk used up exactly would otherwise stay in the
                // queue with nothing left to read, and the check for an empty queue at the end
                // would fail.
                if (used >= left) {
                    used -= left;
                    pending.pop_front();
                    // The offset belonged to the chunk just removed; nothing of the next one has
                    // been read yet.
                    frontOffset = 0;
                } else {
                    frontOffset += used;
                    used = 0;
                }
            }
        }
        EXPECT_EQ(got, s.frames);
        EXPECT_TRUE(pending.empty()) << "bytes left over";
        // Division rounded up: 422 bytes at 100 a time are (422 + 99) / 100 = 5 arrivals.
        EXPECT_EQ(reads, static_cast<int>((s.bytes.size() + chunk - 1) / chunk));
    }
}

TEST(FrameReader, TwoFramesInOneBufferOnePerCall) {
    const std::vector<uint8_t> both = Cat(kAck, kHeart);
    std::vector<uint8_t> scratch;
    eng::ByteSequence in{std::span<const uint8_t>(both)};
    const FrameReadResult first = FrameCodec::TryRead(in, scratch);
    ASSERT_TRUE(first.HasFrame());
    EXPECT_EQ(first.flag, NetPackageFlag::ACK);
    EXPECT_EQ(first.consumed, 17u);
    in = in.Slice(first.consumed);
    const FrameReadResult second = FrameCodec::TryRead(in, scratch);
    ASSERT_TRUE(second.HasFrame());
    EXPECT_EQ(second.heartId, 2);
    EXPECT_EQ(second.consumed, 47u);
    // 17 + 47 bytes use up the buffer, and an empty rest is simply no frame yet.
    EXPECT_EQ(FrameCodec::TryRead(in.Slice(second.consumed), scratch).status, FrameReadStatus::NoFrame);
}

TEST(FrameReader, MultiSegmentInputWithEmptyPiecesAndAFailureBehindAFrame) {
    // The header spread over one-byte pieces with empty pieces between them.
    std::vector<std::vector<uint8_t>> pieces;
    // The 47 bytes become 94 pieces, every second one empty, so the reader has to step over a gap
    // even between two bytes of the length field.
    for (uint8_t b : kHeart) {
        pieces.push_back({b});
        pieces.emplace_back();
    }
    const Segmented fine(pieces);
    std::vector<uint8_t> scratch;
    const FrameReadResult r = FrameCodec::TryRead(fine.View(), scratch);
    ASSERT_TRUE(r.HasFrame());
    EXPECT_EQ(Own(r), (Got{NetPackageFlag::HEART, 5, 40372, HeartBody(2), 2}));

    // A good frame, then a bad length split over two pieces: the good one reads, then the
    // failure, and the failure consumes nothing.
    const std::vector<uint8_t> bytes = Cat(kAck, Hex("00 50 00 01 00"));
    // The cuts fall at 15 and 19 while the first frame ends at 17, so the second length field is
    // split into two bytes and two bytes.
    const Segmented seg = Segmented::Cut(bytes, {15, 4});
    eng::ByteSequence in = seg.View();
    const FrameReadResult a = FrameCodec::TryRead(in, scratch);
    ASSERT_TRUE(a.HasFrame());
    in = in.Slice(a.consumed);
    const FrameReadResult b = FrameCodec::TryRead(in, scratch);
    EXPECT_EQ(b.status, FrameReadStatus::BadLength);
    // The input stays in front of the bad length, so reading again from the same place would meet
    // the same four bytes; a caller must stop here and not loop.
    EXPECT_EQ(b.consumed, 0u);
    // The rejected length is still reported: 00 50 00 01 is 5242881, one above the limit.
    EXPECT_EQ(b.length, 5242881);
}
