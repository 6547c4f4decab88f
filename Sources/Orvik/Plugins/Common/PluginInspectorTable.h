#pragma once

#include "OrvikCore/Plugins/Package/PluginValues.h"

#include <QAbstractTableModel>
#include <QTableView>

#include <optional>

namespace orvik {

// The read-only grid of one plugin result table: every cell as one line of text by its type
// ("NULL"; the first 80 Base64 characters of a blob or of non-UTF-8 text after a label; the value
// text otherwise). Columns are 180 points wide at first; as long as the column names stay the
// same, a new result keeps the widths the user gave them.
class PluginInspectorTable : public QTableView {
    Q_OBJECT
public:
    explicit PluginInspectorTable(QWidget* parent = nullptr);

    void setResult(const PluginQueryResult& result);
    const std::optional<PluginQueryResult>& result() const;

    // The text one cell shows.
    static QString cellText(const PluginSQLValue& value);

private:
    class Model : public QAbstractTableModel {
    public:
        using QAbstractTableModel::QAbstractTableModel;
        int rowCount(const QModelIndex& parent = {}) const override;
        int columnCount(const QModelIndex& parent = {}) const override;
        QVariant data(const QModelIndex& index, int role) const override;
        QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
        Qt::ItemFlags flags(const QModelIndex& index) const override;
        void replace(const PluginQueryResult& next);

        std::optional<PluginQueryResult> result;
    };

    Model* model_;
};

} // namespace orvik
