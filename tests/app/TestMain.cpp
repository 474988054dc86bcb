// The application's tests run inside a Qt application object, whose event
// loop receives what worker threads hand over.

#include "platform/Threads.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    QCoreApplication app(argc, argv);
    int rc = RUN_ALL_TESTS();
    rtl::TThread::WaitForSelfFreeing();
    return rc;
}
