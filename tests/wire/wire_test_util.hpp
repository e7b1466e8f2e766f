#pragma once
// Small helpers for the wire tests: hex literals and multi-segment views.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Engine/io/byte_sequence.hpp"

namespace wiretest {

// "00 0A ff" -> {0x00, 0x0A, 0xFF}; spaces ignored.
inline std::vector<uint8_t> Hex(std::string_view text) {
    std::vector<uint8_t> out;
    int hi = -1;
    for (char c : text) {
        int v;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        else continue;
        if (hi < 0) {
            hi = v;
        } else {
            out.push_back(static_cast<uint8_t>(hi * 16 + v));
            hi = -1;
        }
    }
    return out;
}

inline std::vector<uint8_t> Cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Owns copies of the pieces (each in its own allocation) and the segment array a view needs.
class Segmented {
public:
    explicit Segmented(const std::vector<std::vector<uint8_t>>& pieces) : blocks_(pieces) {
        for (const auto& b : blocks_) segs_.emplace_back(b.data(), b.size());
    }
    Segmented(Segmented&&) = default;  // the pieces' storage does not move
    Segmented(const Segmented&) = delete;
    // `bytes` cut after each of the given sizes (the rest as the last piece).
    static Segmented Cut(const std::vector<uint8_t>& bytes, const std::vector<std::size_t>& sizes) {
        std::vector<std::vector<uint8_t>> pieces;
        std::size_t pos = 0;
        for (std::size_t n : sizes) {
            n = std::min(n, bytes.size() - pos);
            pieces.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(pos),
                                bytes.begin() + static_cast<std::ptrdiff_t>(pos + n));
            pos += n;
        }
        pieces.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(pos), bytes.end());
        return Segmented(pieces);
    }
    eng::ByteSequence View() const { return eng::ByteSequence(std::span<const eng::ByteSequence::Segment>(segs_)); }

private:
    std::vector<std::vector<uint8_t>> blocks_;
    std::vector<eng::ByteSequence::Segment> segs_;
};

}  // namespace wiretest
