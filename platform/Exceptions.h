#pragma once
// The run-time library's exception kinds that the engine raises and catches.
// Every engine error derives from rtl::Exception, which carries the message
// text (8-bit, in the user's code page) and a help context.

#include <exception>
#include <string>

namespace rtl {

class Exception : public std::exception {
public:
    explicit Exception(std::string message, int helpContext = 0)
        : message_(std::move(message)), helpContext_(helpContext) {}

    const std::string& Message() const noexcept { return message_; }
    void SetMessage(std::string message) { message_ = std::move(message); }
    int HelpContext() const noexcept { return helpContext_; }
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
    int helpContext_;
};

// A text could not be converted to a number or date, or Format got
// arguments that do not fit its directives.
class EConvertError : public Exception { using Exception::Exception; };

// Floating-point and integer arithmetic faults; C++ does not raise these on
// its own, so arithmetic code checks and raises them explicitly.
class EMathError : public Exception { using Exception::Exception; };
class EZeroDivide : public EMathError { using EMathError::EMathError; };
class EOverflow : public EMathError { using EMathError::EMathError; };
class EInvalidOp : public EMathError { using EMathError::EMathError; };
class EIntOverflow : public EMathError { using EMathError::EMathError; };
class EDivByZero : public EMathError { using EMathError::EMathError; };

// A value outside the range its destination allows.
class ERangeError : public Exception { using Exception::Exception; };

// The silent exception: it ends an operation without an error message.
class EAbort : public Exception { using Exception::Exception; };
[[noreturn]] inline void Abort() { throw EAbort("Operation aborted"); }

// The dataset framework's error (key violations and the like).
class EDatabaseError : public Exception { using Exception::Exception; };

}  // namespace rtl
