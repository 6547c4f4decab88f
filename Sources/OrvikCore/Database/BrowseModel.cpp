/*
 * Adds up what a row's values take in memory and translates filter operators to and from their
 * titles.
 */
#include "OrvikCore/Database/BrowseModel.h"

namespace orvik {

std::int64_t DatabaseRow::memorySize() const noexcept {
    std::int64_t total = 0;
    for (const SQLiteValue& value : values)
        total += value.memorySize();
    // The digests are not counted, so a row read with them weighs the same as one read without.
    for (const SQLiteValue& value : identity)
        total += value.memorySize();
    return total;
}

// Since the title is also the stored form, rewording one makes texts stored earlier unknown to
// `filterOperatorFromRawValue`.
QString rawValue(FilterOperator operation) {
    switch (operation) {
    case FilterOperator::equals:
        return QStringLiteral("Equals");
    case FilterOperator::notEqual:
        return QStringLiteral("Not Equal");
    case FilterOperator::contains:
        return QStringLiteral("Contains");
    case FilterOperator::starts:
        return QStringLiteral("Starts With");
    case FilterOperator::ends:
        return QStringLiteral("Ends With");
    case FilterOperator::greater:
        return QStringLiteral("Greater Than");
    case FilterOperator::less:
        return QStringLiteral("Less Than");
    case FilterOperator::between:
        return QStringLiteral("Between");
    case FilterOperator::isNull:
        return QStringLiteral("Is NULL");
    case FilterOperator::notNull:
        return QStringLiteral("Is Not NULL");
    }
    // Reached only by a value outside the enumeration.
    return {};
}

std::optional<FilterOperator> filterOperatorFromRawValue(QStringView raw) {
    // Searching the titles made by `rawValue` keeps both directions in step, but an operator
    // missing from `filterOperatorAllCases` would never be found.
    for (FilterOperator operation : filterOperatorAllCases)
        if (raw == rawValue(operation))
            return operation;
    return std::nullopt;
}

} // namespace orvik
