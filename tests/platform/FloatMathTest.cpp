/*
 * Checks rounding to a 64-bit integer, and arithmetic helpers that throw a typed exception where
 * finite operands would otherwise quietly yield infinity or NaN. Operands that are already
 * infinite or NaN mostly pass through, except where the operation itself has no defined result.
 */
#include "platform/Exceptions.h"
#include "platform/FloatMath.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

TEST(Round, HalvesGoToEven) {
    const struct {
        double in;
        std::int64_t out;
    } cases[] = {{0.5, 0}, {1.5, 2}, {2.5, 2}, {3.5, 4}, {-2.5, -2}, {-3.5, -4}, {2.4999, 2}, {2.5001, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(rtl::Round(c.in), c.out);
    }
}

// The largest magnitude tried, 9.3e18, lies just past 2^63, about 9.22e18.
TEST(Round, OutOfRangeIsInvalid) {
    const double inf = std::numeric_limits<double>::infinity();
    for (double v : {inf, -inf, std::numeric_limits<double>::quiet_NaN(), 9.3e18, -9.3e18})
        EXPECT_THROW(rtl::Round(v), rtl::EInvalidOp) << v;
    // -2^63 is exact as a double and is the lowest int64, so the lower bound itself must be
    // accepted.
    EXPECT_EQ(rtl::Round(-9223372036854775808.0), std::numeric_limits<std::int64_t>::min());
}

TEST(FloatOps, RaiseTheMathErrors) {
    EXPECT_EQ(rtl::FloatDiv(1.0, 4.0), 0.25);
    EXPECT_THROW(rtl::FloatDiv(1.0, 0.0), rtl::EZeroDivide);
    EXPECT_THROW(rtl::FloatDiv(-1.0, -0.0), rtl::EZeroDivide);
    // Zero over zero counts as an invalid operation, not as a division by zero.
    EXPECT_THROW(rtl::FloatDiv(0.0, 0.0), rtl::EInvalidOp);
    EXPECT_THROW(rtl::FloatMul(1e200, 1e200), rtl::EOverflow);
    EXPECT_THROW(rtl::FloatAdd(1.7e308, 1.7e308), rtl::EOverflow);
    EXPECT_THROW(rtl::FloatDiv(1e300, 1e-300), rtl::EOverflow);
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_THROW(rtl::FloatAdd(inf, -inf), rtl::EInvalidOp);
    EXPECT_THROW(rtl::FloatMul(0.0, inf), rtl::EInvalidOp);
    // Infinite or NaN operands already carry their fault.
    EXPECT_EQ(rtl::FloatAdd(inf, 1.0), inf);
    // An infinite dividend takes precedence over the zero divisor, so no EZeroDivide here.
    EXPECT_EQ(rtl::FloatDiv(inf, 0.0), inf);
    EXPECT_EQ(rtl::FloatDiv(-inf, 0.0), -inf);
    EXPECT_TRUE(std::isnan(rtl::FloatDiv(std::numeric_limits<double>::quiet_NaN(), 0.0)));
}

}  // namespace
