#pragma once

#include "OrvikCore/Database/BrowseModel.h"
#include "OrvikCore/Database/DatabaseWriter.h"

#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QStringView>

#include <optional>

namespace orvik {

// Pasting spreadsheet text (tab-separated records, as copied from a grid or a spreadsheet) into a
// table, from an anchor cell rightwards and downwards: record k goes to the k-th row from the
// anchor row, field i to the i-th column from the anchor column. Either every cell of the paste
// can be written, or the paste is refused as a whole with a sentence saying why.
//
// A paste happens in two steps, because the rows it reaches are only known for sure once they
// have been read back as the user was shown them: read() checks the text against the columns and
// names the data positions of the target rows; changes() turns the records into cell changes of
// those rows.
class PastePlan {
public:
    // 32 MiB, counted both in UTF-16 units and in UTF-8 bytes.
    static constexpr qsizetype byteLimit = 33'554'432;
    static constexpr int rowLimit = 10'000;

    // Reads the pasted text for the anchor row at data position `anchorRow` (negative: the new row,
    // which is not inserted yet) and the grid columns named in `columns`: the columns from the
    // anchor column rightwards in the order shown, hidden ones included. Names the schema does not
    // hold are passed over. Checked in this order: the size of the text, its quoting, the number
    // of records, the anchor row, and whether every field falls on a stored column.
    static PastePlan read(QStringView text, const TableSchema& schema, int anchorRow, const QStringList& columns);

    // The sentence that refuses the paste; nothing may be written then.
    const std::optional<QString>& refusal() const { return refusal_; }
    // True when there is nothing to paste: a refusal, or a text without a record.
    bool isEmpty() const { return refusal_.has_value() || records_.isEmpty(); }
    // The data positions of the target rows: one per record, from the anchor row down.
    QSet<int> rowPositions() const;

    // The cell changes of the paste, row by row and field by field, for the target rows in order
    // (the anchor row first). Each typed field becomes the value of its column's declared type;
    // records without a row and rows without a record are left out.
    QList<CellChange> changes(const QList<DatabaseRow>& rows) const;

private:
    static PastePlan refused(const QString& sentence);

    std::optional<QString> refusal_;
    int anchorRow_ = 0;
    QList<DatabaseColumn> columns_;
    QList<QStringList> records_;
};

} // namespace orvik
