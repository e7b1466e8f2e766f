// The multi-segment byte view checked against a plain contiguous copy.
#include <gtest/gtest.h>

#include <numeric>

#include "Engine/io/byte_sequence.hpp"
#include "wire_test_util.hpp"

using wiretest::Segmented;

namespace {

// Cuts one byte vector into differently shaped segment lists, compares slicing, copying and
// indexing over them with the same operation on the vector, then checks which ranges throw.
// Collect is the shared probe: it walks a view segment by segment and joins the pieces, so
// comparing its result with a vector covers content and order at once.
std::vector<uint8_t> Collect(const eng::ByteSequence& s) {
    std::vector<uint8_t> out;
    s.ForEachSegment([&](eng::ByteSequence::Segment seg) {
        EXPECT_FALSE(seg.empty()) << "empty segments are skipped";
        out.insert(out.end(), seg.begin(), seg.end());
    });
    return out;
}

}  // namespace

TEST(ByteSequence, EverySliceMatchesTheContiguousBytes) {
    std::vector<uint8_t> bytes(23);
    std::iota(bytes.begin(), bytes.end(), uint8_t{1});
    // Entries are piece lengths: 11 + 12 uses up all 23 bytes, while 1 + 1 + 1 leaves 20 behind
    // the last cut.
    const std::vector<std::vector<std::size_t>> layouts = {
        {},                  // one block
        {1, 1, 1},           // tiny pieces at the front
        {0, 5, 0, 0, 7, 3},  // empty pieces between
        {11, 12},            // ends exactly on a boundary
    };
    for (const auto& layout : layouts) {
        const Segmented seg = Segmented::Cut(bytes, layout);
        const eng::ByteSequence whole = seg.View();
        SCOPED_TRACE(testing::Message() << "layout of " << layout.size() << " cuts");
        ASSERT_EQ(whole.Length(), bytes.size());
        EXPECT_EQ(Collect(whole), bytes);
        for (std::size_t start = 0; start <= bytes.size(); ++start) {
            // start may reach 23, where the one legal length is 0, so an empty slice at the very
            // end has to work.
            for (std::size_t len = 0; start + len <= bytes.size(); ++len) {
                const eng::ByteSequence s = whole.Slice(start, len);
                const std::vector<uint8_t> expect(bytes.begin() + static_cast<long>(start),
                                                  bytes.begin() + static_cast<long>(start + len));
                ASSERT_EQ(s.Length(), len);
                ASSERT_EQ(s.Empty(), len == 0);
                ASSERT_EQ(Collect(s), expect) << start << "+" << len;
                // A slice that crosses a cut has a first segment shorter than itself, so an upper
                // bound is all that holds for every layout.
                ASSERT_LE(s.First().size(), len);
                std::vector<uint8_t> copy(len);
                s.CopyTo(0, copy);
                ASSERT_EQ(copy, expect);
                if (len > 0) {
                    ASSERT_EQ(s.At(len - 1), expect.back());
                    ASSERT_EQ(s.Slice(1).Length(), len - 1);
                }
                if (s.IsSingleSegment()) {
                    ASSERT_EQ(s.First().size(), len);
                }
            }
        }
    }
}

TEST(ByteSequence, RangesPastTheEndFail) {
    std::vector<uint8_t> bytes(10, 7);
    const Segmented seg = Segmented::Cut(bytes, {4});
    const eng::ByteSequence s = seg.View().Slice(2, 6);  // 6 bytes across the boundary
    std::vector<uint8_t> out(3, 0);
    EXPECT_THROW((void)s.Slice(7), std::out_of_range);
    EXPECT_THROW((void)s.Slice(4, 3), std::out_of_range);
    // In size_t arithmetic 1 + SIZE_MAX wraps to 0, so a bounds check that adds start and length
    // would accept this range.
    EXPECT_THROW((void)s.Slice(1, SIZE_MAX), std::out_of_range);
    EXPECT_THROW(s.CopyTo(4, out), std::out_of_range);
    EXPECT_EQ(out, std::vector<uint8_t>(3, 0)) << "nothing copied";
    EXPECT_THROW((void)s.At(6), std::out_of_range);
    EXPECT_NO_THROW((void)s.Slice(6));
    EXPECT_TRUE(s.Slice(6).Empty());
    // Peeking 7 of 6 bytes answers false, where CopyTo, Slice and At throw.
    EXPECT_FALSE(s.TryPeek(std::span<uint8_t>(std::vector<uint8_t>(7).data(), 7)));

    const eng::ByteSequence none;
    EXPECT_TRUE(none.Empty());
    EXPECT_TRUE(none.IsSingleSegment());
    EXPECT_THROW((void)none.At(0), std::out_of_range);
}
