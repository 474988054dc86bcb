#pragma once
// The program's silent exception handler. Errors raised inside a user's
// action (an engine error, a missing file, an image that cannot be read) end
// that action where they happened and are dropped without a message; what
// the action had done before stays done. Every slot, timer and event
// handler of the windows runs its work through Trapped, so no exception
// crosses Qt's event loop.

#include <exception>
#include <utility>

namespace rtl {
class TObject;
}

// Drops the error that is being handled (called from a catch block only).
void AppException() noexcept;

// The same as the application object's exception handler, which the main
// window installs (rtl::SetApplicationExceptionHandler): errors the engine
// hands to the application end there too.
void AppExceptionHandler(rtl::TObject* Sender) noexcept;

// Runs Work; an exception it raises goes to AppException.
template <class F>
void Trapped(F&& Work) noexcept {
    try {
        std::forward<F>(Work)();
    } catch (...) {
        AppException();
    }
}
