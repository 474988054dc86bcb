#pragma once
// The native error code of the engine exception a call raises.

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

}  // namespace ember_test
