/*
 * Shows one plugin query result as a read-only grid. The view's model holds its own optional copy
 * of the result, and without one the grid has no rows or columns. setResult swaps that copy inside
 * a model reset and then sets the column widths. Qt pulls the cells through data, which leaves the
 * wording of each value to cellText.
 */
#include "Orvik/Plugins/Common/PluginInspectorTable.h"

#include <QHeaderView>

namespace orvik {

namespace {

constexpr int initialColumnWidth = 180;
constexpr int minimumColumnWidth = 60;
constexpr int rowPoints = 24;
constexpr qsizetype shownBase64 = 80;

} // namespace

PluginInspectorTable::PluginInspectorTable(QWidget* parent) : QTableView(parent), model_(new Model(this)) {
    setModel(model_);
    setAlternatingRowColors(true);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setSelectionMode(QAbstractItemView::NoSelection);
    setSortingEnabled(false);
    setWordWrap(false);
    setTextElideMode(Qt::ElideRight);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setAccessibleName(QStringLiteral("Inspector results"));
    verticalHeader()->setVisible(false);
    verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    verticalHeader()->setDefaultSectionSize(rowPoints);
    horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
    horizontalHeader()->setMinimumSectionSize(minimumColumnWidth);
    // The last column must keep its set width as well: a stretched one would follow the viewport,
    // and setResult would carry that size over as if the user had chosen it.
    horizontalHeader()->setStretchLastSection(false);
}

const std::optional<PluginQueryResult>& PluginInspectorTable::result() const { return model_->result; }

void PluginInspectorTable::setResult(const PluginQueryResult& result) {
    QHeaderView* header = horizontalHeader();
    // Has to be compared before replace overwrites the old result. The first result finds nothing
    // to compare with, so its columns start at 180.
    const bool sameColumns = model_->result && model_->result->columns == result.columns;
    // A reset gives every column the header's default width again: the widths of columns that
    // stay are taken before and given back after.
    QList<int> widths;
    if (sameColumns) {
        widths.reserve(header->count());
        for (int column = 0; column < header->count(); ++column)
            widths.append(header->sectionSize(column));
    }
    model_->replace(result);
    // With the same columns, one dragged to 300 stays at 300; with other columns, the old widths
    // are dropped.
    for (int column = 0; column < header->count(); ++column)
        setColumnWidth(column, sameColumns && column < widths.size() ? widths.at(column) : initialColumnWidth);
}

void PluginInspectorTable::Model::replace(const PluginQueryResult& next) {
    // The swap must sit between these two calls, so that the view drops its old indexes and asks
    // for the new counts.
    beginResetModel();
    result = next;
    endResetModel();
}

QString PluginInspectorTable::cellText(const PluginSQLValue& value) {
    // A value without bytes reads as empty text. The type decides first, so a "null" value shows
    // NULL whatever bytes it carries.
    const QString text = value.value ? QString::fromUtf8(*value.value) : QString();
    if (value.type == u"null")
        return QStringLiteral("NULL");
    // The cut shows no mark: 80 Base64 characters stand for the first 60 bytes, and a longer blob
    // looks the same.
    if (value.type == u"blob")
        return QStringLiteral("BLOB (base64): ") + text.left(shownBase64);
    if (value.type == u"textBytes")
        return QStringLiteral("Non-UTF-8 text (base64): ") + text.left(shownBase64);
    return text;
}

int PluginInspectorTable::Model::rowCount(const QModelIndex& parent) const {
    // A valid parent is a cell, and cells of a flat table have no children.
    return parent.isValid() || !result ? 0 : static_cast<int>(result->rows.size());
}

int PluginInspectorTable::Model::columnCount(const QModelIndex& parent) const {
    return parent.isValid() || !result ? 0 : static_cast<int>(result->columns.size());
}

QVariant PluginInspectorTable::Model::data(const QModelIndex& index, int role) const {
    if (!result || !index.isValid() || index.row() >= result->rows.size())
        return {};
    // Other roles, such as tool tip or alignment, get an invalid variant, so Qt uses its defaults.
    if (role != Qt::DisplayRole)
        return {};
    const QList<PluginSQLValue>& row = result->rows.at(index.row());
    // A short row shows empty cells at its end.
    if (index.column() >= row.size())
        return QString();
    return cellText(row.at(index.column()));
}

QVariant PluginInspectorTable::Model::headerData(int section, Qt::Orientation orientation, int role) const {
    if (!result || orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 ||
        section >= result->columns.size())
        return {};
    return result->columns.at(section);
}

Qt::ItemFlags PluginInspectorTable::Model::flags(const QModelIndex& index) const {
    // Enabled alone: cells are drawn normally but can be neither selected nor edited.
    return index.isValid() ? Qt::ItemIsEnabled : Qt::NoItemFlags;
}

} // namespace orvik
