#include "zel/base/byte_order.hpp"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace {

using namespace zel::base;

// Every width read and written at an offset, in both directions, against
// the bytes the formats put on the wire.
TEST(ByteOrder, ReadsAndWritesEachWidthAtAnOffset) {
    struct Case {
        int width;
        std::uint64_t value;
        std::vector<std::uint8_t> be;
    };
    const Case cases[] = {
        {16, 0x0102, {0x01, 0x02}},
        {16, 0xfffe, {0xff, 0xfe}},
        {24, 0x800001, {0x80, 0x00, 0x01}},
        {32, 0xdeadbeef, {0xde, 0xad, 0xbe, 0xef}},
        {32, 0x00000080, {0x00, 0x00, 0x00, 0x80}},
        {64, 0x0102030405060708, {1, 2, 3, 4, 5, 6, 7, 8}},
        {64, 0xff00000000000001, {0xff, 0, 0, 0, 0, 0, 0, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.width);
        std::vector<std::uint8_t> wire{0xaa};  // one byte ahead: the offset
        wire.insert(wire.end(), c.be.begin(), c.be.end());
        std::vector<std::uint8_t> stored(wire.size(), 0);
        stored[0] = 0xaa;
        std::vector<std::uint8_t> appended{0xaa};
        std::uint64_t read = 0;
        switch (c.width) {
            case 16:
                read = load_be16(wire, 1);
                store_be16(stored, 1, static_cast<std::uint16_t>(c.value));
                append_be16(appended, static_cast<std::uint16_t>(c.value));
                break;
            case 24:
                read = load_be24(wire, 1);
                store_be24(stored, 1, static_cast<std::uint32_t>(c.value));
                append_be24(appended, static_cast<std::uint32_t>(c.value));
                break;
            case 32:
                read = load_be32(wire, 1);
                store_be32(stored, 1, static_cast<std::uint32_t>(c.value));
                append_be32(appended, static_cast<std::uint32_t>(c.value));
                break;
            default:
                read = load_be64(wire, 1);
                store_be64(stored, 1, c.value);
                append_be64(appended, c.value);
                break;
        }
        EXPECT_EQ(read, c.value);
        EXPECT_EQ(stored, wire);
        EXPECT_EQ(appended, wire);
    }
}

TEST(ByteOrder, LittleEndianIsTheReverse) {
    const std::array<std::uint8_t, 4> wire{0xef, 0xbe, 0xad, 0xde};
    EXPECT_EQ(load_le32(wire), 0xdeadbeefu);
    std::array<std::uint8_t, 4> out{};
    store_le32(out, 0, 0xdeadbeef);
    EXPECT_EQ(out, wire);
}

// Usable where a wire layout is fixed at compile time.
static_assert(load_be32(std::array<std::uint8_t, 4>{0, 0, 1, 0}) == 256);

}  // namespace
