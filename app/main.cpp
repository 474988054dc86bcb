// The program: the engine starts, then the application; the main window runs
// until it is closed; then the main window (with its views and the worker),
// the application's objects and last the engine are released.

#include "app/uAppException.h"
#include "app/uApplication.h"
#include "app/uFraMedia.h"
#include "app/uFrmMain.h"
#include "app/uFrmSplash.h"
#include "app/uMessages.h"
#include "app/uQtPlayerControl.h"
#include "app/uTermination.h"
#include "dataset/EmberStartup.h"
#include "platform/SysUtils.h"

#include <QApplication>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <clocale>
#include <exception>
#include <memory>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    // Qt takes the environment's locale as the process-wide one; the engine
    // opens the user's locale itself and keeps the C rules for its numbers.
    std::setlocale(LC_NUMERIC, "C");
    // Sizes, dates and numbers shown to the user follow the user's locale.
    rtl::InitFormatSettings();
    QApplication::setApplicationName("Lumetra");
    QApplication::setApplicationDisplayName("Lumetra");
    int rc = 0;
    try {
        ember::EmberStartup();
    } catch (const std::exception& e) {
        AppMessageBox(std::string("Lumetra cannot start its database engine.\n\n") + e.what(), "Lumetra",
                      TMsgIcon::Error);
        return 1;
    }
    try {
        if (InitializeApplication()) {
            ShowSplash();
            auto frmMain = std::make_unique<TfrmMain>(std::make_unique<TfraMedia>(), std::make_unique<TQtPlayerControl>());
            QApplication::setWindowIcon(frmMain->windowIcon());
            frmMain->show();
            if (frmSplash != nullptr && frmSplash->isVisible()) frmSplash->raise();
            // Ended from outside (the session closes): the same orderly
            // shut-down as closing the window.
            TTerminationWatch termination([] { QApplication::quit(); });
            // "lumetra movie.avi" (as a desktop's "Open with" runs it) plays
            // the movie at once.
            const QStringList args = QApplication::arguments();
            if (args.size() > 1) {
                const std::string file = QFile::encodeName(QFileInfo(args[1]).absoluteFilePath()).toStdString();
                if (FileTypeOf(file) == "Video") frmMain->PlayMovie(file);
            }
            rc = QApplication::exec();
        }
    } catch (const std::exception& e) {
        // Start-up failed (the catalog cannot be opened or made): say why
        // and end.
        AppMessageBox(std::string("Lumetra cannot start.\n\n") + e.what(), "Lumetra", TMsgIcon::Error);
        rc = 1;
    }
    FinalizeApplication();
    ember::EmberShutdown();
    return rc;
}
