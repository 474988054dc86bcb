/*
 * Throws two kinds of the rtl exception family and catches them by a base class reference,
 * checking that message text and help context survive.
 */
#include "platform/Exceptions.h"

#include <gtest/gtest.h>

TEST(Exceptions, KindsAreCaughtThroughTheirBase) {
    try {
        throw rtl::EZeroDivide("Floating point division by zero");
    } catch (const rtl::EMathError& e) {
        EXPECT_EQ(e.Message(), "Floating point division by zero");
        EXPECT_STREQ(e.what(), "Floating point division by zero");
    }
    try {
        throw rtl::EConvertError("'x' is not a valid integer value", 7);
    } catch (const rtl::Exception& e) {
        EXPECT_EQ(e.HelpContext(), 7);
    }
}
