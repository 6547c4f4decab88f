#pragma once

#include "OrvikCore/Database/BrowseModel.h"

#include <QAbstractButton>
#include <QDialog>
#include <QWidget>

class QComboBox;
class QFormLayout;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QPushButton;

namespace orvik {

class Workspace;

// The title of a filter's chip: column, condition and the values it compares with, for example
// "name Equals Bob", "age Between 18 and 65", "email Is NULL".
QString filterTitle(const TableFilter& filter);

// A small rounded button that names one active filter and removes it when clicked.
class FilterChip : public QAbstractButton {
    Q_OBJECT
public:
    static constexpr int maximumChipWidth = 220;

    FilterChip(const QString& title, const QString& help, QWidget* parent = nullptr);

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
};

// The bar of active filters above the grid: a count, one chip per filter (the search first)
// and "Clear All". Shown, with the divider below it, only while a filter or search is applied.
class FilterBar : public QWidget {
    Q_OBJECT
public:
    explicit FilterBar(Workspace& model, QWidget* parent = nullptr);

    // The chips in order, for the window's tests and accessibility.
    QList<FilterChip*> chips() const;
    QPushButton* clearAllButton() const { return clearAll_; }
    QLabel* countLabel() const { return count_; }

private:
    void rebuild();
    void removeSearch();
    void removeFilter(const QUuid& id);

    Workspace& model_;
    QLabel* count_ = nullptr;
    QWidget* strip_ = nullptr;
    QHBoxLayout* chipLayout_ = nullptr;
    QPushButton* clearAll_ = nullptr;
};

// The sheet in which the user builds one column filter. It keeps its condition and values
// between uses in a window; opening it again picks the current table's first column.
class FilterEditor : public QDialog {
    Q_OBJECT
public:
    static constexpr int editorWidth = 420;

    explicit FilterEditor(Workspace& model, QWidget* parent = nullptr);

    // Fills the column picker from the current schema and selects its first column.
    void prepare();

    QComboBox* columnPicker() const { return column_; }
    QComboBox* conditionPicker() const { return condition_; }
    QLineEdit* valueField() const { return value_; }
    QLineEdit* secondField() const { return second_; }
    QPushButton* applyButton() const { return apply_; }
    QPushButton* cancelButton() const { return cancel_; }

private:
    FilterOperator operation() const;
    void updateRows();
    void applyFilter();

    Workspace& model_;
    QFormLayout* form_ = nullptr;
    QComboBox* column_ = nullptr;
    QComboBox* condition_ = nullptr;
    QLineEdit* value_ = nullptr;
    QLineEdit* second_ = nullptr;
    QPushButton* apply_ = nullptr;
    QPushButton* cancel_ = nullptr;
};

} // namespace orvik
