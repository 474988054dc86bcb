/*
 * Shows a modal QMessageBox, or passes the request to an installed handler, which then decides the
 * answer without a window being made.
 */
#include "app/uMessages.h"

#include <QMessageBox>
#include <QString>

namespace {

// The static inside the function is made at first use, so it exists whenever a caller needs it.
TMessageBoxHandler& Handler() {
    static TMessageBoxHandler handler;
    return handler;
}

QMessageBox::Icon QtIcon(TMsgIcon icon) {
    switch (icon) {
        case TMsgIcon::Question: return QMessageBox::Question;
        case TMsgIcon::Warning: return QMessageBox::Warning;
        case TMsgIcon::Error: return QMessageBox::Critical;
        case TMsgIcon::Information: break;
    }
    return QMessageBox::Information;
}

}  // namespace

TMessageBoxHandler SetMessageBoxHandler(TMessageBoxHandler Handler_) {
    TMessageBoxHandler old = std::move(Handler());
    // The assignment is needed even for an empty Handler_, as a moved-from std::function has an
    // unspecified state.
    Handler() = std::move(Handler_);
    return old;
}

TMsgResult AppMessageBox(const std::string& Text, const std::string& Caption, TMsgIcon Icon, TMsgButtons Buttons,
                         QWidget* Parent) {
    if (Handler()) return Handler()({Text, Caption, Icon, Buttons});
    const bool yesNo = Buttons == TMsgButtons::YesNo;
    QMessageBox box(QtIcon(Icon), QString::fromStdString(Caption), QString::fromStdString(Text),
                    yesNo ? QMessageBox::Yes | QMessageBox::No : QMessageBox::Ok, Parent);
    // Enter and Escape both answer No, so a question is not confirmed by accident.
    if (yesNo) {
        box.setDefaultButton(QMessageBox::No);
        box.setEscapeButton(QMessageBox::No);
    }
    const int answer = box.exec();
    // With a single button, closing the box and pressing it count the same.
    if (!yesNo) return TMsgResult::Ok;
    return answer == QMessageBox::Yes ? TMsgResult::Yes : TMsgResult::No;
}
