/*
 * Checks that the GetLE and PutLE helpers put the lowest byte first in both directions.
 */
#include "platform/ByteOrder.h"

#include <gtest/gtest.h>

namespace {

TEST(ByteOrder, LowByteFirstWhateverTheMachine) {
    const std::uint8_t bytes[8] = {0x01, 0x02, 0x03, 0x84, 0x05, 0x06, 0x07, 0xF8};
    EXPECT_EQ(rtl::GetLE32(bytes), 0x84030201u);
    EXPECT_EQ(rtl::GetLE64(bytes), 0xF807060584030201ull);

    std::uint8_t out[8] = {};
    rtl::PutLE64(out, 0xF807060584030201ull);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(out[i], bytes[i]) << i;
    // Writes bytes 4 to 7 only, so out[3] must keep its 0x84.
    rtl::PutLE32(out + 4, 0xAABBCCDDu);
    EXPECT_EQ(out[3], 0x84);
    EXPECT_EQ(out[4], 0xDD);
    EXPECT_EQ(out[7], 0xAA);
}

}  // namespace
