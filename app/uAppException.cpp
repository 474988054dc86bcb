#include "app/uAppException.h"

#include <QtGlobal>

void AppException() noexcept {
    // The user sees nothing; a developer running from a terminal sees why.
    try {
        throw;
    } catch (const std::exception& e) {
        qDebug("Lumetra: an action ended with an error: %s", e.what());
    } catch (...) {
        qDebug("Lumetra: an action ended with an error");
    }
}

void AppExceptionHandler(rtl::TObject*) noexcept { AppException(); }
