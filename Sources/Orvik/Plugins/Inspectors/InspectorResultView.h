#pragma once

#include "OrvikCore/Plugins/Package/PluginValues.h"

#include <QWidget>

class QLabel;

namespace orvik {

class PluginInspectorTable;

// One result table of an inspector with the line below it that counts the rows received and
// says when the plugin cut its result short. A result without rows shows "No matching results."
// in place of the table, the count staying at the bottom.
class PluginInspectorResultView : public QWidget {
    Q_OBJECT
public:
    explicit PluginInspectorResultView(QWidget* parent = nullptr);

    // Shows `result`; the table keeps the widths of columns that stay the same.
    void setResult(const PluginQueryResult& result);

    // "N rows returned", or "N rows shown · Results limited" for a truncated result.
    static QString caption(const PluginQueryResult& result);

    PluginInspectorTable* table() const { return table_; }

private:
    PluginInspectorTable* table_;
    QWidget* noRows_;
    QLabel* caption_;
};

} // namespace orvik
