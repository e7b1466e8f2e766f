// Packet record, flag descriptions, connect results and the package writer.
#include <gtest/gtest.h>

#include <memory>

#include "Assets/script/Net/ByteHelper.h"
#include "Assets/script/Net/Kcp/NetPackage.h"
#include "wire_test_util.hpp"

using wiretest::Hex;

// Codes are held as int and narrowed to uint8_t only at the call. The last four rows pin the
// fallback text, which appends the decimal value, at both ends of the byte range as well as in
// between.
TEST(NetPackageFlagDesc, DescribesEveryCode) {
    const std::pair<int, const char*> cases[] = {
        {16, "SYN"},
        {31, "ACK"},
        {39, "Gateway heartbeat"},
        {68, "Close"},
        {88, "No inner server"},
        {98, "PING"},
        {99, "No gate connection"},
        {111, "Message"},
        {7, "Invalid flag:7"},
        {200, "Invalid flag:200"},
        {0, "Invalid flag:0"},
        {255, "Invalid flag:255"},
    };
    for (const auto& [code, desc] : cases) EXPECT_EQ(NetPackageFlag::GetFlagDesc(static_cast<uint8_t>(code)), desc);
}

TEST(TempNetPackageDecode, ShortDataIsNotOkAndKeepsAllBytesAsBody) {
    // Twelve bytes is one short of the 13-byte header (1 flag + 8 netId + 4 innerServerId). The
    // leading 1F would read as ACK, so the zero flag below shows that nothing is half-parsed.
    std::vector<uint8_t> twelve = Hex("1F 00 00 00 00 00 00 00 05 00 00 00");
    const TempNetPackage p(twelve);
    EXPECT_FALSE(p.isOk);
    EXPECT_EQ(p.flag, 0);
    EXPECT_EQ(p.netId, 0);
    EXPECT_EQ(p.innerServerId, 0);
    EXPECT_EQ(p.body.data(), twelve.data());
    EXPECT_EQ(p.body.size(), 12u);

    std::vector<uint8_t> none;
    EXPECT_FALSE(TempNetPackage(none).isOk);
}

TEST(TempNetPackageDecode, HeaderFieldsAndBodyViewIntoTheSource) {
    // Multi-byte fields are big-endian: the last four bytes, 00 00 9D B4, give 0x9DB4 = 40372. A
    // bare header is a complete package with an empty body.
    std::vector<uint8_t> thirteen = Hex("1F 00 00 00 00 00 00 00 05 00 00 9D B4");
    const TempNetPackage h(thirteen);
    EXPECT_TRUE(h.isOk);
    EXPECT_EQ(h.flag, NetPackageFlag::ACK);
    EXPECT_EQ(h.netId, 5);
    EXPECT_EQ(h.innerServerId, 40372);
    EXPECT_TRUE(h.body.empty());
    EXPECT_EQ(h.Length(), 13);

    // Both ids are signed: FF..FE reads as -2, and 80 00 00 00 as the lowest int32_t.
    std::vector<uint8_t> withBody = Hex("6F FF FF FF FF FF FF FF FE 80 00 00 00 61 62 63");
    // The braces matter: with parentheses this line would parse as the declaration of a function
    // named m.
    const TempNetPackage m{std::span<uint8_t>(withBody)};
    EXPECT_EQ(m.flag, NetPackageFlag::MSG);
    EXPECT_EQ(m.netId, -2);
    EXPECT_EQ(m.innerServerId, std::numeric_limits<int32_t>::min());
    // Because the body points into the source at offset 13, the source vector must outlive the
    // package and must not reallocate while it is in use.
    EXPECT_EQ(m.body.data(), withBody.data() + 13) << "the body is a view, not a copy";
    EXPECT_EQ(m.body.size(), 3u);
    EXPECT_EQ(m.Length(), 16);
}

TEST(TempNetPackageText, ToStringNamesTheFlag) {
    EXPECT_EQ(TempNetPackage(NetPackageFlag::ACK, 5, 0).ToString(), "flag:ACK netId:5 innerServerId:0 bodyLen:0");
    const uint8_t body[30] = {};
    EXPECT_EQ(TempNetPackage(NetPackageFlag::HEART, -7, 40372, body).ToString(),
              "flag:Gateway heartbeat netId:-7 innerServerId:40372 bodyLen:30");
    // An unknown flag doubles the prefix, since the fallback description itself begins with
    // "Invalid flag:".
    EXPECT_EQ(TempNetPackage(3, 0, 1).ToString(), "flag:Invalid flag:3 netId:0 innerServerId:1 bodyLen:0");
}

TEST(ConnectResultTest, DefaultsAndNewGate) {
    const ConnectResult d;
    EXPECT_FALSE(d.isSuccess);
    EXPECT_FALSE(d.allowReconnect);
    EXPECT_TRUE(d.newGateIp.empty());
    EXPECT_EQ(d.newGatePort, 0);
    EXPECT_FALSE(d.haveNewGate());

    const ConnectResult r(false, true);
    EXPECT_FALSE(r.isSuccess);
    EXPECT_TRUE(r.allowReconnect);

    struct Case {
        const char* ip;
        int32_t port;
        bool have;
    };
    // A new gate needs both a non-empty ip and a port above zero; each of the first three rows
    // breaks just one of these.
    const Case cases[] = {{"", 50000, false}, {"gate.example", 0, false}, {"gate.example", -1, false},
                          {"gate.example", 50000, true}};
    for (const auto& c : cases) {
        ConnectResult g;
        g.newGateIp = c.ip;
        g.newGatePort = c.port;
        EXPECT_EQ(g.haveNewGate(), c.have) << c.ip << ":" << c.port;
    }

    // Reference semantics: the handler's change is what the caller sees.
    auto shared = std::make_shared<ConnectResult>(false, true);
    // The capture copies the shared_ptr, not the ConnectResult, so both pointers refer to one
    // object.
    auto handler = [result = shared] { result->isSuccess = true; };
    handler();
    EXPECT_TRUE(shared->isSuccess);
}

TEST(PackageWriter, LaysHeaderAndBodyOrFailsUntouched) {
    const uint8_t body[3] = {0xA1, 0xA2, 0xA3};
    const TempNetPackage p(NetPackageFlag::MSG, 0x0102030405060708, 40372, body);

    std::vector<uint8_t> view(20, 0xEE);
    // The offset is in-out: 4 + 13 header + 3 body = 20, which fills the view exactly and leaves
    // the four bytes before it alone.
    int32_t offset = 4;
    ByteHelper::Write(std::span<uint8_t>(view), p, offset);
    EXPECT_EQ(offset, 20);
    EXPECT_EQ(view, Hex("EE EE EE EE 6F 01 02 03 04 05 06 07 08 00 00 9D B4 A1 A2 A3"));

    std::vector<uint8_t> again(20, 0xEE);
    // One byte too far: 5 + 16 = 21 exceeds 20. The room must be checked before the first byte is
    // written, as both offset and buffer have to stay unchanged.
    offset = 5;
    try {
        ByteHelper::Write(std::span<uint8_t>(again), p, offset);
        FAIL() << "no failure";
    } catch (const std::invalid_argument& e) {
        // The numbers are the view size and the package length, not the offset.
        EXPECT_STREQ(e.what(), "Write out of index 20, 16");
    }
    EXPECT_EQ(offset, 5);
    EXPECT_EQ(again, std::vector<uint8_t>(20, 0xEE));

    std::vector<uint8_t> exact(13, 0xEE);
    offset = 0;
    ByteHelper::Write(std::span<uint8_t>(exact), TempNetPackage(NetPackageFlag::SYN, 0, -1), offset);
    EXPECT_EQ(offset, 13);
    EXPECT_EQ(exact, Hex("10 00 00 00 00 00 00 00 00 FF FF FF FF"));

    // With 32 bytes there is ample room for 16, so only the negative offset can cause the throw,
    // and its exception type differs from the one for lack of room.
    std::vector<uint8_t> any(32, 0);
    offset = -1;
    EXPECT_THROW(ByteHelper::Write(std::span<uint8_t>(any), p, offset), std::out_of_range);
}
