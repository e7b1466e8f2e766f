/*
 * Fills packet records from header values or from received bytes, and turns them into text. No
 * constructor copies body bytes, so the buffer behind a record must outlive its use.
 */
#include "Assets/script/Net/Kcp/NetPackage.h"

#include <fmt/format.h>

#include "Assets/script/Net/ByteHelper.h"

std::string NetPackageFlag::GetFlagDesc(uint8_t flag) {
    switch (flag) {
        case SYN: return "SYN";
        case ACK: return "ACK";
        case HEART: return "Gateway heartbeat";
        case CLOSE: return "Close";
        case NO_INNER_SERVER: return "No inner server";
        case PING: return "PING";
        case NO_GATE_CONNECT: return "No gate connection";
        case MSG: return "Message";
        default: return fmt::format("Invalid flag:{}", flag);
    }
}

TempNetPackage::TempNetPackage(uint8_t flag_, int64_t netId_, int32_t targetServerId) noexcept
    : isOk(true), flag(flag_), netId(netId_), innerServerId(targetServerId) {}

TempNetPackage::TempNetPackage(uint8_t flag_, int64_t netId_, int32_t targetServerId,
                               std::span<const uint8_t> data) noexcept
    : isOk(true), flag(flag_), netId(netId_), innerServerId(targetServerId), body(data) {}

TempNetPackage::TempNetPackage(std::span<const uint8_t> data) noexcept {
    // Exactly 13 bytes pass and give an empty body. With 12, isOk stays false and the header
    // fields keep their zero defaults, so check isOk before reading them.
    if (data.size() < static_cast<std::size_t>(headLen)) {
        body = data;
        return;
    }
    isOk = true;
    flag = data[0];
    netId = ByteHelper::ReadLong(data, 1);  // in range: 13 bytes are there
    // The flag takes byte 0 and the net id bytes 1 to 8, so this field fills 9 to 12.
    innerServerId = ByteHelper::ReadInt(data, 9);
    body = data.subspan(static_cast<std::size_t>(headLen));
}

std::string TempNetPackage::ToString() const {
    return fmt::format("flag:{} netId:{} innerServerId:{} bodyLen:{}", NetPackageFlag::GetFlagDesc(flag), netId,
                       innerServerId, body.size());
}
