// Big-endian integer codec, the string writer, hex/text conversions and array access.
#include <gtest/gtest.h>

#include <limits>
#include <optional>

#include "Assets/script/Net/ByteHelper.h"
#include "Assets/script/Net/SpanExtension.h"
#include "wire_test_util.hpp"

using wiretest::Hex;

namespace {

// Runs the integer, string, hex and array helpers through tables in which a row names its input
// and either the exact bytes or the exact failure. The enum selects one of four by-reference
// writers in RunWriter, so a single table covers both helper classes, and it also settles whether
// 4 or 8 bytes are expected. Those writers advance the caller's offset on success; on failure the
// tests require the offset and the buffer to be unchanged. The string writer differs: it works in
// two steps, so its length prefix can remain after the text has failed to fit.
enum class Writer { ByteHelper32, ByteHelper64, Span32, Span64 };

struct RefWriteCase {
    const char* name;
    Writer writer;
    // Held in 64 bits for every writer; the 32-bit ones receive it cast down, so their rows need
    // values that fit an int32.
    int64_t value;
    std::size_t viewSize;
    int32_t offset;
    const char* expectHex;      // whole view after the write; null when it must fail
    const char* expectMessage;  // invalid_argument message; null = out_of_range (or success)
};

// The casts choose the overload: ByteHelper::Write takes the 4-byte form for an int32_t and the
// 8-byte form for the int64_t passed unchanged. The offset goes through by reference, so the
// caller sees how far the writer moved it.
void RunWriter(Writer w, std::span<uint8_t> view, int64_t value, int32_t& offset) {
    switch (w) {
        case Writer::ByteHelper32: ByteHelper::Write(view, static_cast<int32_t>(value), offset); break;
        case Writer::ByteHelper64: ByteHelper::Write(view, value, offset); break;
        case Writer::Span32: SpanExtension::WriteInt(view, static_cast<int32_t>(value), offset); break;
        case Writer::Span64: SpanExtension::WriteLong(view, value, offset); break;
    }
}

}  // namespace

TEST(BigEndianCodec, ByReferenceWritersLayBytesAndCheckBounds) {
    // The message holds the end position the write would have reached, then the view size: offset
    // 1 plus 4 bytes in a 4-byte view gives "5, 4". Near the int limit that sum is 2147483647 + 4
    // = 2147483651, which no longer fits 32 bits, so the writer has to add in a wider type.
    // Negative offsets leave both expectations null and must end in out_of_range.
    const RefWriteCase cases[] = {
        {"int 1 fills a 4-byte view", Writer::ByteHelper32, 1, 4, 0, "00 00 00 01", nullptr},
        {"int at the end of a view", Writer::ByteHelper32, 0x01020304, 6, 2, "00 00 01 02 03 04", nullptr},
        {"negative int", Writer::ByteHelper32, -2, 4, 0, "FF FF FF FE", nullptr},
        {"int one past the end", Writer::ByteHelper32, 1, 4, 1, nullptr, "Write out of index 5, 4"},
        {"long into 7 bytes", Writer::ByteHelper64, 1, 7, 0, nullptr, "Write out of index 8, 7"},
        {"long most significant first", Writer::ByteHelper64, 0x0102030405060708, 8, 0, "01 02 03 04 05 06 07 08",
         nullptr},
        {"long minimum", Writer::ByteHelper64, std::numeric_limits<int64_t>::min(), 8, 0, "80 00 00 00 00 00 00 00",
         nullptr},
        {"int negative offset", Writer::ByteHelper32, 1, 8, -1, nullptr, nullptr},
        {"int offset near the int limit", Writer::ByteHelper32, 1, 8, std::numeric_limits<int32_t>::max(), nullptr,
         "Write out of index 2147483651, 8"},
        {"span int", Writer::Span32, 0x7F000001, 4, 0, "7F 00 00 01", nullptr},
        {"span int past the end", Writer::Span32, 1, 4, 1, nullptr, "xbuffer write out of index 5, 4"},
        {"span long", Writer::Span64, -1, 9, 1, "00 FF FF FF FF FF FF FF FF", nullptr},
        {"span long past the end", Writer::Span64, 1, 7, 0, nullptr, "xbuffer write out of index 8, 7"},
        {"span negative offset", Writer::Span64, 1, 16, -4, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> view(c.viewSize, 0);
        // A fresh copy, because the writer changes its argument and the row's own offset is needed
        // for the comparisons below.
        int32_t offset = c.offset;
        const int32_t width = (c.writer == Writer::ByteHelper32 || c.writer == Writer::Span32) ? 4 : 8;
        if (c.expectHex) {
            RunWriter(c.writer, view, c.value, offset);
            EXPECT_EQ(view, Hex(c.expectHex));
            // The "span long" row starts at 1 and writes 8 bytes, so its offset has to end at 9.
            EXPECT_EQ(offset, c.offset + width);
        } else if (c.expectMessage) {
            try {
                RunWriter(c.writer, view, c.value, offset);
                // Records the failure without leaving the test, so the offset and view checks
                // below still run for this row.
                ADD_FAILURE() << "no failure";
            } catch (const std::invalid_argument& e) {
                EXPECT_STREQ(e.what(), c.expectMessage);
            }
            EXPECT_EQ(offset, c.offset);
            EXPECT_EQ(view, std::vector<uint8_t>(c.viewSize, 0)) << "nothing written";
        } else {
            EXPECT_THROW(RunWriter(c.writer, view, c.value, offset), std::out_of_range);
            EXPECT_EQ(offset, c.offset);
            EXPECT_EQ(view, std::vector<uint8_t>(c.viewSize, 0)) << "nothing written";
        }
    }
}

// These overloads take the offset by value and pick the width from the value's type, which is why
// each literal is given an explicit type. Out-of-range writes throw out_of_range here, not the
// invalid_argument with a message that the by-reference writers use past the end.
TEST(BigEndianCodec, ArrayWritersOfEveryWidth) {
    std::vector<uint8_t> b(10, 0);
    ByteHelper::Write(b, uint32_t{0xDEADBEEF}, 0);
    // As a 16-bit two's complement number -2 is FF FE, the bytes expected at positions 4 and 5.
    ByteHelper::Write(b, int16_t{-2}, 4);
    ByteHelper::Write(b, uint16_t{0xABCD}, 6);
    ByteHelper::Write(b, uint8_t{0x7E}, 8);
    ByteHelper::Write(b, int32_t{-1}, 6);  // overwrites bytes 6..9
    EXPECT_EQ(b, Hex("DE AD BE EF FF FE FF FF FF FF"));

    std::vector<uint8_t> l(8, 0);
    ByteHelper::Write(l, int64_t{0x1122334455667788}, 0);
    EXPECT_EQ(l, Hex("11 22 33 44 55 66 77 88"));

    struct Bad {
        const char* name;
        // Type-erased so that one table can hold calls to different overloads.
        std::function<void(std::vector<uint8_t>&)> write;
    };
    // Every row runs on a 10-byte buffer, so a value fits when its offset plus its width is at
    // most 10. The uint32 at 7 and the int64 at 3 would both end at 11, and a single byte at 10 is
    // already outside.
    const Bad bad[] = {
        {"uint32 3 bytes short", [](auto& v) { ByteHelper::Write(v, uint32_t{1}, 7); }},
        {"int32 offset past end", [](auto& v) { ByteHelper::Write(v, int32_t{1}, 11); }},
        {"byte at size", [](auto& v) { ByteHelper::Write(v, uint8_t{1}, 10); }},
        {"byte negative offset", [](auto& v) { ByteHelper::Write(v, uint8_t{1}, -1); }},
        {"int16 one short", [](auto& v) { ByteHelper::Write(v, int16_t{1}, 9); }},
        {"uint16 one short", [](auto& v) { ByteHelper::Write(v, uint16_t{1}, 9); }},
        {"int64 one short", [](auto& v) { ByteHelper::Write(v, int64_t{1}, 3); }},
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> v(10, 0);
        EXPECT_THROW(c.write(v), std::out_of_range);
        // A uint32 at 7 has room for three of its four bytes; the range must be checked before the
        // first byte is stored, or part of the value would remain.
        EXPECT_EQ(v, std::vector<uint8_t>(10, 0));
    }
}

// Each row is read as an int and as a long at the same offset, and the vector, writable span and
// read-only span overloads must agree on the result or on the failure.
TEST(BigEndianCodec, ReadersAssembleTwosComplementOnEveryBufferForm) {
    struct Case {
        const char* hex;
        int32_t offset;
        std::optional<int32_t> asInt;   // nullopt: out_of_range
        std::optional<int64_t> asLong;  // nullopt: out_of_range
    };
    // The same bytes can suit one width and not the other: in the eight-byte row ending in 01,
    // offset 4 leaves four bytes, enough for the int 1 but too few for a long. With 80 in front
    // the sign bit is set for both widths, giving the minimum of each.
    const Case cases[] = {
        {"FF FF FF FE", 0, -2, std::nullopt},
        {"00 00 00 00 00 00 00 01", 0, 0, 1},
        {"00 00 00 00 00 00 00 01", 4, 1, std::nullopt},
        {"80 00 00 00 00 00 00 00", 0, std::numeric_limits<int32_t>::min(), std::numeric_limits<int64_t>::min()},
        {"AA 7F FF FF FF", 1, std::numeric_limits<int32_t>::max(), std::nullopt},
        {"01 02 03", 0, std::nullopt, std::nullopt},
        {"01 02 03 04", -1, std::nullopt, std::nullopt},
        {"01 02 03 04", 5, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.hex << " @" << c.offset);
        std::vector<uint8_t> arr = Hex(c.hex);
        std::span<uint8_t> writable(arr);
        std::span<const uint8_t> readonly(arr);
        if (c.asInt) {
            EXPECT_EQ(ByteHelper::ReadInt(arr, c.offset), *c.asInt);
            EXPECT_EQ(ByteHelper::ReadInt(writable, c.offset), *c.asInt);
            EXPECT_EQ(ByteHelper::ReadInt(readonly, c.offset), *c.asInt);
        } else {
            EXPECT_THROW((void)ByteHelper::ReadInt(arr, c.offset), std::out_of_range);
            EXPECT_THROW((void)ByteHelper::ReadInt(writable, c.offset), std::out_of_range);
            EXPECT_THROW((void)ByteHelper::ReadInt(readonly, c.offset), std::out_of_range);
        }
        if (c.asLong) {
            EXPECT_EQ(ByteHelper::ReadLong(arr, c.offset), *c.asLong);
            EXPECT_EQ(ByteHelper::ReadLong(writable, c.offset), *c.asLong);
            EXPECT_EQ(ByteHelper::ReadLong(readonly, c.offset), *c.asLong);
        } else {
            EXPECT_THROW((void)ByteHelper::ReadLong(arr, c.offset), std::out_of_range);
            EXPECT_THROW((void)ByteHelper::ReadLong(writable, c.offset), std::out_of_range);
            EXPECT_THROW((void)ByteHelper::ReadLong(readonly, c.offset), std::out_of_range);
        }
    }
}

// The prefix is not a byte length, so a reader cannot skip the text by it: the euro sign is
// announced as 1 and followed by three bytes.
TEST(StringWriter, PrefixCountsUtf16UnitsThenUtf8Bytes) {
    struct Case {
        const char* name;
        std::string text;
        const char* expectHex;
    };
    // Ill-formed input is replaced before the units are counted. Each of the three bytes ED A0 80
    // becomes its own U+FFFD, giving 3 units and 9 bytes, while the cut-off E2 82 collapses into
    // one. The explicit lengths matter for the embedded NUL, since a plain literal would end the
    // string at it.
    const Case cases[] = {
        {"empty", "", "00 00 00 00"},
        {"ascii", "Hi", "00 00 00 02 48 69"},
        {"e acute: 1 unit, 2 bytes", "\xC3\xA9", "00 00 00 01 C3 A9"},
        {"euro sign: 1 unit, 3 bytes", "\xE2\x82\xAC", "00 00 00 01 E2 82 AC"},
        {"astral: 2 units, 4 bytes", "\xF0\x9F\x98\x80", "00 00 00 02 F0 9F 98 80"},
        {"stray continuation byte becomes U+FFFD", std::string("a\x80", 2), "00 00 00 02 61 EF BF BD"},
        {"truncated sequence becomes one U+FFFD", std::string("\xE2\x82", 2), "00 00 00 01 EF BF BD"},
        {"encoded surrogate is ill-formed", std::string("\xED\xA0\x80", 3), "00 00 00 03 EF BF BD EF BF BD EF BF BD"},
        {"embedded NUL is kept", std::string("a\0b", 3), "00 00 00 03 61 00 62"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> expect = Hex(c.expectHex);
        // Two EE bytes lie before the written range and one after it, so a changed guard byte
        // reveals a write outside.
        std::vector<uint8_t> buf(expect.size() + 3, 0xEE);
        int32_t offset = 2;
        ByteHelper::Write(std::span<uint8_t>(buf), std::string_view(c.text), offset);
        EXPECT_EQ(offset, 2 + static_cast<int32_t>(expect.size()));
        EXPECT_EQ(std::vector<uint8_t>(buf.begin() + 2, buf.begin() + 2 + static_cast<long>(expect.size())), expect);
        EXPECT_EQ(buf[0], 0xEE);
        EXPECT_EQ(buf.back(), 0xEE) << "wrote past its bytes";
    }
}

TEST(StringWriter, FailuresKeepTheirOwnMessagesAndOrder) {
    // The bytes do not fit: the message gives view length, then byte count; the prefix stays.
    std::vector<uint8_t> buf(7, 0);
    int32_t offset = 0;
    try {
        // The prefix takes 4 of the 7 bytes and leaves 3, too few for the 6 bytes of text.
        ByteHelper::Write(std::span<uint8_t>(buf), "\xE2\x82\xAC\xE2\x82\xAC", offset);  // 2 units, 6 bytes
        FAIL() << "no failure";
    } catch (const std::invalid_argument& e) {
        // These numbers are view length and byte count, not end position and view length as in the
        // integer writer, so 6 being smaller than 7 does not mean the text fitted.
        EXPECT_STREQ(e.what(), "Write out of index 7, 6");
    }
    // A caller that catches this and wants to reuse the buffer has to put the offset back itself.
    EXPECT_EQ(offset, 4) << "the prefix write advanced the offset";
    // The first euro sign would have fitted exactly into the 3 remaining bytes, yet they stay
    // zero: the text is written whole or not at all.
    EXPECT_EQ(buf, Hex("00 00 00 02 00 00 00"));

    // No room for the prefix: the int writer's message.
    std::vector<uint8_t> small(3, 0);
    // The first part left the offset at 4; without the reset this call would start beyond the
    // 3-byte view.
    offset = 0;
    try {
        ByteHelper::Write(std::span<uint8_t>(small), "x", offset);
        FAIL() << "no failure";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Write out of index 4, 3");
    }
    EXPECT_EQ(offset, 0);
}

TEST(SpanExtensionWriters, BytesWithoutLength) {
    const std::vector<uint8_t> three = Hex("0A 0B 0C");
    const std::vector<uint8_t> empty;
    struct Case {
        const char* name;
        // Null stands for no array, which the writer treats differently from a vector of size
        // zero.
        const std::vector<uint8_t>* value;
        std::size_t viewSize;
        int32_t offset;
        const char* expectHex;  // null: fails with expectMessage
        const char* expectMessage;
    };
    // Without an array the writer still needs 4 bytes, so offset 1 in a 4-byte view fails with 1 +
    // 4 = 5, the same numbers as three bytes at offset 2.
    const Case cases[] = {
        {"no array writes a 32-bit zero", nullptr, 6, 1, "EE 00 00 00 00 EE", nullptr},
        {"empty array writes nothing", &empty, 2, 2, "EE EE", nullptr},
        {"three bytes", &three, 5, 1, "EE 0A 0B 0C EE", nullptr},
        {"three bytes one short", &three, 4, 2, nullptr, "xbuffer write out of index 5, 4"},
        {"no array without room", nullptr, 4, 1, nullptr, "xbuffer write out of index 5, 4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fill other than zero makes the 32-bit zero written for a null array visible.
        std::vector<uint8_t> view(c.viewSize, 0xEE);
        int32_t offset = c.offset;
        if (c.expectHex) {
            SpanExtension::WriteBytesWithoutLength(view, c.value, offset);
            EXPECT_EQ(view, Hex(c.expectHex));
            // A null array advances the offset by the 4 bytes of its zero; a real one advances it
            // by its size, which is 0 for the empty vector.
            EXPECT_EQ(offset, c.offset + (c.value ? static_cast<int32_t>(c.value->size()) : 4));
        } else {
            try {
                SpanExtension::WriteBytesWithoutLength(view, c.value, offset);
                ADD_FAILURE() << "no failure";
            } catch (const std::invalid_argument& e) {
                EXPECT_STREQ(e.what(), c.expectMessage);
            }
            EXPECT_EQ(offset, c.offset);
            EXPECT_EQ(view, std::vector<uint8_t>(c.viewSize, 0xEE));
        }
    }
}

TEST(HexAndText, Conversions) {
    const std::vector<uint8_t> b = Hex("0A FF 00 7f");
    EXPECT_EQ(ByteHelper::ToHex(uint8_t{0x0A}), "0A");
    EXPECT_EQ(ByteHelper::ToHex(b), "0AFF007F");
    EXPECT_EQ(ByteHelper::ToHex(std::vector<uint8_t>{}), "");
    EXPECT_EQ(ByteHelper::ToHex(b, 1, 2), "FF00");
    EXPECT_EQ(ByteHelper::ToHex(b, 2, 0), "");
    EXPECT_EQ(ByteHelper::ToHex(b, 99, -1), "") << "count <= 0 reads nothing, so no range check";
    // Start 3 plus count 2 would reach 5 in a 4-byte vector.
    EXPECT_THROW((void)ByteHelper::ToHex(b, 3, 2), std::out_of_range);
    EXPECT_THROW((void)ByteHelper::ToHex(b, -1, 1), std::out_of_range);

    EXPECT_EQ(ByteHelper::ToHex(b, "X2"), "0AFF007F");
    EXPECT_EQ(ByteHelper::ToHex(b, "x2"), "0aff007f");
    // Without a width the leading zeros go, so 0A 00 prints as A and 0, and the byte borders can
    // no longer be recovered from the text.
    EXPECT_EQ(ByteHelper::ToHex(b, "X"), "AFF07F");
    // D is decimal and 3 the minimum number of digits: 10, 255, 0 and 127 become 010, 255, 000 and
    // 127.
    EXPECT_EQ(ByteHelper::ToHex(b, "D3"), "010255000127");
    EXPECT_EQ(ByteHelper::ToHex(b, ""), "102550127");
    // A format is rejected for an unknown letter and also for characters left over after the
    // width.
    EXPECT_THROW((void)ByteHelper::ToHex(b, "Q2"), std::invalid_argument);
    EXPECT_THROW((void)ByteHelper::ToHex(b, "X2x"), std::invalid_argument);

    const std::vector<uint8_t> text = Hex("48 C3 A9 FF 6F");  // "Hé", a bad byte, "o"
    // FF cannot occur in UTF-8, so it is replaced by U+FFFD, the bytes EF BF BD, and decoding
    // continues with the "o".
    EXPECT_EQ(ByteHelper::Utf8ToStr(text), "H\xC3\xA9\xEF\xBF\xBDo");
    EXPECT_EQ(ByteHelper::ToStr(text), ByteHelper::Utf8ToStr(text));
    EXPECT_EQ(ByteHelper::Utf8ToStr(text, 1, 2), "\xC3\xA9");
    EXPECT_EQ(ByteHelper::ToStr(text, 1, 1), "\xEF\xBF\xBD") << "half a sequence";
    EXPECT_THROW((void)ByteHelper::Utf8ToStr(text, 4, 2), std::out_of_range);
    // A negative count throws here, whereas ToHex accepts -1 and returns nothing.
    EXPECT_THROW((void)ByteHelper::ToStr(text, 0, -1), std::out_of_range);
}

TEST(SpanExtensionGetArray, GivesTheBackingArrayOrFails) {
    auto array = std::make_shared<const std::vector<uint8_t>>(Hex("00 01 02 03 04 05 06 07"));
    // Slice offsets add up: 2 and then 1 more give position 3 in the array, with 2 bytes left in
    // view.
    const ReadOnlyMemory middle = ReadOnlyMemory(array).Slice(2, 4).Slice(1, 2);
    const ArraySegment seg = SpanExtension::GetArray(middle);
    // Comparing shared pointers compares addresses, so this demands the very same array and not an
    // equal copy.
    EXPECT_EQ(seg.array, array);
    EXPECT_EQ(seg.offset, 3);
    EXPECT_EQ(seg.count, 2);
    EXPECT_EQ(middle.Span()[0], 0x03);

    // 5 + 3 = 8 ends exactly at the array's end and is allowed; 6 + 3 below is one too many.
    const ArraySegment ranged = SpanExtension::GetArray(ReadOnlyMemory(array, 5, 3));
    EXPECT_EQ(ranged.offset, 5);
    EXPECT_EQ(ranged.count, 3);
    EXPECT_THROW(ReadOnlyMemory(array, 6, 3), std::out_of_range);
    EXPECT_THROW((void)ReadOnlyMemory(array).Slice(7, 2), std::out_of_range);

    const uint8_t raw[3] = {1, 2, 3};
    // Memory made from a bare view has no shared array to hand out, and neither has a slice of it
    // or a default-constructed one.
    for (const ReadOnlyMemory& m : {ReadOnlyMemory::FromView(raw), ReadOnlyMemory::FromView(raw).Slice(1, 1),
                                    ReadOnlyMemory()}) {
        try {
            (void)SpanExtension::GetArray(m);
            ADD_FAILURE() << "no failure";
        } catch (const InvalidOperationError& e) {
            EXPECT_STREQ(e.what(), "Buffer backed by array was expected");
        }
    }
}
