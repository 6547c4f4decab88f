/*
 * Turns tab-separated text into cell changes. The checks in read() run in sequence and the first
 * that fails yields a plan holding only its sentence; changes() later pairs records with rows by
 * index and relies on those checks for its column lookups.
 */
#include "OrvikCore/Database/PastePlan.h"

#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Database/SpreadsheetCodec.h"

#include <algorithm>
#include <utility>

namespace orvik {

PastePlan PastePlan::refused(const QString& sentence) {
    PastePlan plan;
    plan.refusal_ = sentence;
    return plan;
}

PastePlan PastePlan::read(QStringView text, const TableSchema& schema, int anchorRow, const QStringList& columns) {
    // The cheap unit count comes first and spares converting a huge text. The byte count is the
    // stricter one: 20,000,000 "é" pass the first test but take 40,000,000 bytes.
    if (text.size() > byteLimit || text.toUtf8().size() > byteLimit)
        return refused(QStringLiteral("Paste is limited to 32 MB. Import CSV for larger data."));
    PastePlan plan;
    try {
        plan.records_ = SpreadsheetCodec::decode(text, QChar(u'\t'));
    } catch (const DatabaseError& error) {
        return refused(error.detail());
    }
    // Returns before the anchor check, so an empty paste onto the new row is no refusal.
    if (plan.records_.isEmpty())
        return plan;
    if (plan.records_.size() > rowLimit)
        return refused(QStringLiteral("Paste at most 10,000 rows at a time. Import CSV for larger data."));
    if (anchorRow < 0)
        return refused(QStringLiteral("Insert the new row before pasting multiple cells into it."));
    plan.anchorRow_ = anchorRow;

    // A skipped name closes the gap: with a, x, b and no x in the schema, field 1 goes to b.
    for (const QString& name : columns) {
        const auto found = std::find_if(schema.columns.cbegin(), schema.columns.cend(),
                                        [&name](const DatabaseColumn& column) { return column.name == name; });
        if (found != schema.columns.cend())
            plan.columns_.append(*found);
    }
    qsizetype widest = 0;
    for (const QStringList& record : std::as_const(plan.records_))
        widest = std::max(widest, record.size());
    if (widest > plan.columns_.size())
        return refused(QStringLiteral("The paste extends beyond the table columns."));
    // Only columns the widest record reaches matter; a generated column further right does not
    // refuse the paste.
    for (qsizetype i = 0; i < widest; ++i) {
        if (plan.columns_[i].generated)
            return refused(QStringLiteral("Generated columns cannot be changed. No cells were pasted."));
    }
    return plan;
}

QSet<int> PastePlan::rowPositions() const {
    QSet<int> positions;
    if (isEmpty())
        return positions;
    for (qsizetype offset = 0; offset < records_.size(); ++offset)
        positions.insert(anchorRow_ + static_cast<int>(offset));
    return positions;
}

QList<CellChange> PastePlan::changes(const QList<DatabaseRow>& rows) const {
    QList<CellChange> changes;
    if (refusal_)
        return changes;
    // Stops at the shorter list. Indexing columns_ by field is in range because read() refused
    // wider records.
    for (qsizetype k = 0; k < std::min(rows.size(), records_.size()); ++k) {
        const QStringList& record = records_[k];
        for (qsizetype i = 0; i < record.size(); ++i)
            changes.append(CellChange{rows[k], columns_[i].name, SQLiteValue::input(record[i], columns_[i].type),
                                      std::nullopt});
    }
    return changes;
}

} // namespace orvik
