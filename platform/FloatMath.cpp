#include "platform/FloatMath.h"

#include "platform/Exceptions.h"

#include <cmath>

namespace rtl {

namespace {

constexpr const char* kInvalidOp = "Invalid floating point operation";
constexpr const char* kOverflow = "Floating point overflow";
constexpr const char* kZeroDivide = "Floating point division by zero";

// 2^63: the first double that no longer fits a signed 64-bit integer.
constexpr double kTwo63 = 9223372036854775808.0;

std::int64_t ToInt64(double whole) {
    if (!(whole >= -kTwo63 && whole < kTwo63)) throw EInvalidOp(kInvalidOp);
    return static_cast<std::int64_t>(whole);
}

}  // namespace

std::int64_t Round(double value) {
    // nearbyint follows the current rounding mode, which the engine never
    // changes from round-to-nearest-even.
    return ToInt64(std::nearbyint(value));
}

double CheckFloatResult(double result, double a, double b) {
    if (std::isfinite(result)) return result;
    if (std::isnan(a) || std::isnan(b)) return result;
    // inf - inf, 0 * inf and the like are invalid on the FPU as well.
    if (std::isnan(result)) throw EInvalidOp(kInvalidOp);
    if (std::isinf(a) || std::isinf(b)) return result;
    throw EOverflow(kOverflow);
}

double FloatAdd(double a, double b) { return CheckFloatResult(a + b, a, b); }
double FloatMul(double a, double b) { return CheckFloatResult(a * b, a, b); }

double FloatDiv(double a, double b) {
    // Only a finite dividend faults: an infinity divided by zero stays infinite.
    if (b == 0.0 && std::isfinite(a)) {
        if (a == 0.0) throw EInvalidOp(kInvalidOp);
        throw EZeroDivide(kZeroDivide);
    }
    return CheckFloatResult(a / b, a, b);
}

}  // namespace rtl
