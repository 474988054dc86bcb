/*
 * Shows a frameless logo window that closes after a delay or at a mouse press. The constructor
 * only prepares the single-shot timer; the caller shows the window and calls StartCloseTimer. Both
 * ways of closing stop the timer and then call close, which hides the window without deleting it.
 */
#include "app/uFrmSplash.h"

#include "app/uGlyphs.h"

#include <QFrame>
#include <QGuiApplication>
#include <QLabel>
#include <QMouseEvent>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>

TfrmSplash::TfrmSplash(QWidget* Parent)
    : QWidget(Parent, Qt::SplashScreen | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint),
      pnlContainer(new QFrame(this)),
      imgLogo(new QLabel(pnlContainer)),
      tmrClose(new QTimer(this)) {
    setObjectName("frmSplash");
    setFixedSize(376, 231);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(pnlContainer);
    pnlContainer->setObjectName("pnlContainer");
    pnlContainer->setFrameShape(QFrame::Box);
    pnlContainer->setLineWidth(1);
    pnlContainer->setStyleSheet("QFrame#pnlContainer { background: white; border: 1px solid #808080; }");
    auto* inner = new QVBoxLayout(pnlContainer);
    inner->setContentsMargins(1, 1, 1, 1);
    imgLogo->setObjectName("imgLogo");
    // The window's 376 by 231 less a 1 pixel border and a 1 pixel margin on each side leaves 372
    // by 227.
    imgLogo->setPixmap(LumetraLogo(372, 227));
    imgLogo->setAlignment(Qt::AlignCenter);
    inner->addWidget(imgLogo);
    tmrClose->setObjectName("tmrClose");
    tmrClose->setSingleShot(true);
    tmrClose->setInterval(3000);
    connect(tmrClose, &QTimer::timeout, this, [this] { tmrCloseTimer(); });
}

void TfrmSplash::StartCloseTimer() {
    tmrClose->start();
}

void TfrmSplash::showEvent(QShowEvent* Event) {
    QWidget::showEvent(Event);
    // Centred at each show, in the area free of task bars; without a screen the window stays where
    // it is.
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        move(area.center() - rect().center());
    }
}

void TfrmSplash::mousePressEvent(QMouseEvent* Event) {
    // The panel and the logo do not handle mouse presses, so Qt passes theirs up to this window.
    Event->accept();
    ExitClick();
}

void TfrmSplash::tmrCloseTimer() {
    tmrClose->stop();
    close();
}

void TfrmSplash::ExitClick() {
    // The timer must not close the window again once the user has.
    tmrClose->stop();
    close();
}
