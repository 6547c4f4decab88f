#include "OrvikCore/Database/TableQueryBuilder.h"

#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Database/SQLText.h"

#include <algorithm>

namespace orvik::TableQueryBuilder {

namespace {

bool hasColumn(const TableSchema& schema, const QString& name) {
    return std::any_of(schema.columns.cbegin(), schema.columns.cend(),
                       [&](const DatabaseColumn& column) { return column.name == name; });
}

// Columns whose values are text by affinity: SQLite's own rule for TEXT affinity plus the
// untyped columns, which usually hold text.
bool isSearchable(const DatabaseColumn& column) {
    const QString type = column.type.toUpper();
    return type.isEmpty() || type.contains(u"TEXT") || type.contains(u"CHAR") || type.contains(u"CLOB");
}

QString joinedQuoted(const QStringList& names) {
    QString out;
    for (const QString& name : names) {
        if (!out.isEmpty())
            out += u',';
        out += quoteIdentifier(name);
    }
    return out;
}

// Adds the condition of one filter whose column is known to exist.
void appendFilter(const TableFilter& filter, QStringList& conditions, QList<SQLiteValue>& parameters) {
    const QString quoted = quoteIdentifier(filter.column);
    const auto comparison = [&](const QString& symbol) {
        conditions.append(quoted + u' ' + symbol + QStringLiteral(" ?"));
        parameters.append(filter.value);
    };
    // The text operators compare against the operand as the user reads it.
    const auto operandText = [&] { return SQLiteValue::text(filter.value.display()); };

    switch (filter.operation) {
    case FilterOperator::equals:
        comparison(QStringLiteral("="));
        break;
    case FilterOperator::notEqual:
        comparison(QStringLiteral("<>"));
        break;
    case FilterOperator::greater:
        comparison(QStringLiteral(">"));
        break;
    case FilterOperator::less:
        comparison(QStringLiteral("<"));
        break;
    case FilterOperator::contains:
        // instr() reads the whole text of both, U+0000 included, in either encoding.
        conditions.append(QStringLiteral("instr(CAST(") + quoted + QStringLiteral(" AS TEXT), ?) > 0"));
        parameters.append(operandText());
        break;
    case FilterOperator::starts:
    case FilterOperator::ends: {
        const SQLiteValue text = operandText();
        const bool starts = filter.operation == FilterOperator::starts;
        if (!starts && text.bytes().isEmpty()) {
            // Every value ends with the empty text. (substr() of an empty blob is NULL, so the
            // byte form below would miss the empty values.)
            conditions.append(quoted + QStringLiteral(" IS NOT NULL"));
        } else if (!starts || text.bytes().contains('\0')) {
            // length() and substr() of text stop at the first U+0000, of the value or of the
            // operand, so Ends With, and Starts With for an operand holding one, compare bytes:
            // both sides are cast from text, so both are in the file's encoding, and a byte
            // prefix or suffix of it is a character prefix or suffix. Bytes compare exactly, as
            // the text form does too (a function's result carries no collation, so a NOCASE
            // column compares case-sensitively either way). The operand is not empty here, so
            // the suffix needs no explicit length. A plain operand of Starts With keeps the text
            // form: the prefix before a value's U+0000 is as long as the operand, or the value
            // does not start with it.
            conditions.append(QStringLiteral("substr(CAST(CAST(") + quoted + QStringLiteral(" AS TEXT) AS BLOB), ") +
                              (starts ? QStringLiteral("1, ") : QStringLiteral("-")) +
                              QStringLiteral("length(CAST(? AS BLOB))) = CAST(? AS BLOB)"));
            parameters << text << text;
        } else {
            conditions.append(QStringLiteral("substr(CAST(") + quoted +
                              QStringLiteral(" AS TEXT), 1, length(?)) = ?"));
            parameters << text << text;
        }
        break;
    }
    case FilterOperator::between:
        conditions.append(quoted + QStringLiteral(" BETWEEN ? AND ?"));
        parameters << filter.value << filter.second;
        break;
    case FilterOperator::isNull:
        conditions.append(quoted + QStringLiteral(" IS NULL"));
        break;
    case FilterOperator::notNull:
        conditions.append(quoted + QStringLiteral(" IS NOT NULL"));
        break;
    }
}

} // namespace

BuiltQuery build(const TableSchema& schema, const BrowseRequest& request, const std::optional<PageToken>& token,
                 std::optional<qint64> limit, bool countOnly) {
    QStringList conditions;
    BuiltQuery query;

    for (const TableFilter& filter : request.filters) {
        if (!hasColumn(schema, filter.column))
            throw DatabaseError(QStringLiteral("The filtered column no longer exists."), 1);
        appendFilter(filter, conditions, query.parameters);
    }

    if (!request.search.isEmpty()) {
        QStringList terms;
        const SQLiteValue searchText = SQLiteValue::text(request.search);
        for (const DatabaseColumn& column : schema.columns) {
            if (!isSearchable(column))
                continue;
            terms.append(QStringLiteral("instr(lower(CAST(") + quoteIdentifier(column.name) +
                         QStringLiteral(" AS TEXT)), lower(?)) > 0"));
            query.parameters.append(searchText);
        }
        // No text column: the search matches nothing rather than everything.
        conditions.append(terms.isEmpty() ? QStringLiteral("0") : u'(' + terms.join(QStringLiteral(" OR ")) + u')');
    }

    // Keyset paging needs an identity to order by, no sort in front of it, and token values that
    // can be compared (deferred values carry no content).
    const bool keyset = !request.sort && !schema.identity.isEmpty() &&
                        (!token || (token->identity.size() == schema.identity.size() &&
                                    std::none_of(token->identity.cbegin(), token->identity.cend(),
                                                 [](const SQLiteValue& value) { return value.isDeferred(); })));
    if (keyset && token) {
        if (schema.identity.size() == 1) {
            conditions.append(quoteIdentifier(schema.identity.first()) + QStringLiteral(" > ?"));
        } else {
            QStringList marks;
            marks.fill(QStringLiteral("?"), schema.identity.size());
            conditions.append(u'(' + joinedQuoted(schema.identity) + QStringLiteral(") > (") + marks.join(u',') + u')');
        }
        query.parameters.append(token->identity);
    }

    if (request.sort && !hasColumn(schema, request.sort->column))
        throw DatabaseError(QStringLiteral("The sorted column no longer exists."), 1);

    // A sort always breaks ties by the identity, so pages stay stable.
    QString orderTerms = joinedQuoted(schema.identity);
    if (request.sort) {
        QString sortTerm = quoteIdentifier(request.sort->column) +
                           (request.sort->ascending ? QStringLiteral(" ASC") : QStringLiteral(" DESC"));
        orderTerms = orderTerms.isEmpty() ? sortTerm : sortTerm + u',' + orderTerms;
    }

    QString& sql = query.sql;
    sql = QStringLiteral("SELECT ");
    if (countOnly) {
        sql += QStringLiteral("COUNT(*)");
    } else {
        QStringList selected;
        selected.reserve(schema.columns.size() + schema.identity.size());
        for (const DatabaseColumn& column : schema.columns)
            selected.append(column.name);
        selected.append(schema.identity);
        sql += joinedQuoted(selected);
    }
    sql += QStringLiteral(" FROM ") + quoteIdentifier(schema.object.name);
    if (!conditions.isEmpty())
        sql += QStringLiteral(" WHERE ") + conditions.join(QStringLiteral(" AND "));
    if (!orderTerms.isEmpty() && !countOnly)
        sql += QStringLiteral(" ORDER BY ") + orderTerms;

    if (limit) {
        sql += QStringLiteral(" LIMIT ?");
        query.parameters.append(SQLiteValue::integer(std::clamp<qint64>(*limit, 1, maximumPageSize)));
    }
    if (token && !keyset) {
        sql += QStringLiteral(" OFFSET ?");
        query.parameters.append(SQLiteValue::integer(token->offset));
    }
    // Every name is spliced into the text; the filter operands and the search text are bound.
    refuseNulCharacter(sql);
    return query;
}

QByteArray identityRowSQL(const TableSchema& schema) {
    QStringList names;
    for (const DatabaseColumn& column : schema.columns)
        names.append(quoteIdentifier(column.name));
    QStringList conditions;
    for (const QString& name : schema.identity)
        conditions.append(quoteIdentifier(name) + QStringLiteral(" IS ?"));
    return (QStringLiteral("SELECT ") + names.join(u',') + QStringLiteral(" FROM ") +
            quoteIdentifier(schema.object.name) + QStringLiteral(" WHERE ") + conditions.join(QStringLiteral(" AND ")))
        .toUtf8();
}

} // namespace orvik::TableQueryBuilder
