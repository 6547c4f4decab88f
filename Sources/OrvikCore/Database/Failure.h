#pragma once

#include "OrvikCore/Database/DatabaseError.h"

#include <QString>

#include <exception>

namespace orvik {

// Whether a failure is one the user asked for or never needs to hear of: a cancelled task or an
// interrupted statement.
bool isSilentFailure(const std::exception_ptr& failure);

// The one sentence a user sees for a failure: a database error's description, a file error's,
// the message of any other exception, or `fallback` when the failure carries none. A failure that
// crossed a future inside QUnhandledException is described by the exception it holds. `statement`
// tells whether a database error keeps the text of the statement that failed.
QString failureSentence(const std::exception_ptr& failure,
                        const QString& fallback = QStringLiteral("An unexpected error occurred."),
                        StatementText statement = StatementText::shown);
// The same with the general fallback.
QString failureSentence(const std::exception_ptr& failure, StatementText statement);

} // namespace orvik
