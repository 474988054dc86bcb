#pragma once
// The logo window shown at start-up: made hidden, shown with its close timer
// running, hidden again 3000 ms later or at a click, freed at shut-down. It
// stays above the main window, which appears while it is shown.

#include <QWidget>

class QFrame;
class QLabel;
class QTimer;

class TfrmSplash : public QWidget {
    Q_OBJECT
public:
    explicit TfrmSplash(QWidget* Parent = nullptr);

    // Starts tmrClose; the window is shown by the caller.
    void StartCloseTimer();

    QFrame* pnlContainer;
    QLabel* imgLogo;
    QTimer* tmrClose;

protected:
    // A click anywhere on the window (the panel or the logo) closes it.
    void mousePressEvent(QMouseEvent* Event) override;
    void showEvent(QShowEvent* Event) override;

private:
    void tmrCloseTimer();
    void ExitClick();
};
