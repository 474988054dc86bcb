// The application's tests run inside a Qt application object, whose event
// loop receives what worker threads hand over and runs the windows. Without
// a platform named, the windows are drawn off screen.

#include "platform/Threads.h"

#include <gtest/gtest.h>

#include <QApplication>

#include <cstdlib>

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    // The download tests talk to their own server on 127.0.0.1; a proxy
    // named by the environment must not carry that traffic elsewhere.
    setenv("no_proxy", "*", 1);
    setenv("NO_PROXY", "*", 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    int rc = RUN_ALL_TESTS();
    rtl::TThread::WaitForSelfFreeing();
    return rc;
}
