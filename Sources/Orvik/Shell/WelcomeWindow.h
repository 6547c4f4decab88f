#pragma once

#include <QPointer>
#include <QStringList>
#include <QWidget>

class QFileDialog;
class QLabel;
class QPushButton;
class QToolBar;

namespace orvik {

class AppearanceButton;

// What a window shows while no database is open: the name of the program, a line inviting a
// drop and the "Open Database…" button (Ctrl+O); the appearance switch sits in its toolbar.
// Every way in ends in `openRequested`: the open panel's choice or the first local file dropped
// anywhere on it. What is asked for is not checked here; opening it is the caller's business.
class WelcomeWindow : public QWidget {
    Q_OBJECT
public:
    explicit WelcomeWindow(QWidget* parent = nullptr);
    ~WelcomeWindow() override;

    // The title of the window that shows this content.
    static QString windowTitleText();

    // Shows the open panel (several files, no folders, no type filter) as a sheet; confirming it
    // emits `openRequested` with the chosen paths in the panel's order. A panel already open is
    // brought forward instead.
    void showOpenPanel();

    QToolBar* toolbar() const { return toolbar_; }
    AppearanceButton* appearanceButton() const { return appearance_; }
    // Carries Ctrl+O. A frame whose menu bar binds Ctrl+O to the same panel should clear the
    // button's shortcut, or the two would be ambiguous and neither would fire.
    QPushButton* openButton() const { return open_; }
    // The open panel while it is showing.
    QFileDialog* openPanel() const;

Q_SIGNALS:
    void openRequested(const QStringList& paths);

protected:
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dragLeaveEvent(QDragLeaveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    QWidget* buildIntroduction(QWidget* parent);
    void setDropHighlighted(bool on);

    QToolBar* toolbar_ = nullptr;
    AppearanceButton* appearance_ = nullptr;
    QPushButton* open_ = nullptr;
    QWidget* dropOverlay_ = nullptr;
    QPointer<QFileDialog> panel_;
};

} // namespace orvik
