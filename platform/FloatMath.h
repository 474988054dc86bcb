#pragma once
// Floating-point arithmetic that raises the run-time library's math errors.
// C++ arithmetic on doubles silently yields infinities and NaNs; the engine
// expects division by zero, overflow and invalid operations to raise
// EZeroDivide, EOverflow and EInvalidOp, so every operation checks its result.
// Operands that already are infinite or NaN give their infinite or NaN result
// without an error: only an operation that makes one from finite operands
// raises, and one that is invalid in itself (inf - inf, 0 * inf).

#include <cstdint>

namespace rtl {

// Round to the nearest integer, halves to even (2.5 -> 2, 3.5 -> 4). A NaN,
// an infinity or a value outside the 64-bit range raises EInvalidOp.
std::int64_t Round(double value);

double FloatAdd(double a, double b);
double FloatMul(double a, double b);
// A zero divisor raises EZeroDivide; 0 / 0 raises EInvalidOp (an infinite
// or NaN dividend passes through).
double FloatDiv(double a, double b);

// Raises EOverflow when result is infinite and EInvalidOp when it is NaN,
// unless an operand already was (pass the operands the result came from).
double CheckFloatResult(double result, double a, double b);

}  // namespace rtl
