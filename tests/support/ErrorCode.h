#pragma once
// What a call raises: the engine exception's native error code, or the message.

#include "platform/Exceptions.h"
#include "storage/ETblError.h"

#include <functional>
#include <string>

namespace ember_test {

// The NativeError of the ETblException f raises (its message into *message
// when given); 0 when f raises nothing.
inline int ErrorCode(const std::function<void()>& f, std::string* message = nullptr) {
    try {
        f();
    } catch (const ember::ETblException& e) {
        if (message != nullptr) *message = e.Message();
        return e.NativeError;
    }
    return 0;
}

// The message of the rtl::Exception f raises; "<no exception>" when it raises none.
template <class F>
std::string MessageOf(F&& f) {
    try {
        f();
    } catch (const rtl::Exception& e) {
        return e.Message();
    }
    return "<no exception>";
}

}  // namespace ember_test
