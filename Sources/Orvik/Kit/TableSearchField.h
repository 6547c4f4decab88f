#pragma once

#include <QLineEdit>

namespace orvik {

// The search box of the window's toolbar: passes every edit at once (the debounce belongs to
// the workspace) and takes the keyboard focus when asked by a counter the window raises.
class TableSearchField : public QLineEdit {
    Q_OBJECT
public:
    static constexpr int fieldWidth = 210;
    static constexpr int fieldHeight = 28;

    explicit TableSearchField(QWidget* parent = nullptr);

    // Shows `text` unless the field already holds exactly that (so typing keeps its cursor).
    void setBoundText(const QString& text);
    // Takes the keyboard focus after the current event, when the field is in a shown window.
    // The field never takes the focus merely by being shown.
    void requestFocus();

Q_SIGNALS:
    // Every change the user makes, as it happens.
    void edited(const QString& text);
};

} // namespace orvik
