/*
 * Both functions rethrow the stored exception and let the catch clauses sort it by type. An
 * exception wrapped in QUnhandledException is passed back into the same function, so nested
 * wrappers are opened one level per call.
 */
#include "OrvikCore/Database/Failure.h"

#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Foundation/Cancellation.h"
#include "OrvikCore/Foundation/FileSafety.h"

#include <QUnhandledException>

namespace orvik {

bool isSilentFailure(const std::exception_ptr& failure) {
    if (!failure)
        return true;
    try {
        std::rethrow_exception(failure);
    } catch (const Cancelled&) {
        return true;
    } catch (const DatabaseError& error) {
        return error.isCancellation();
    } catch (const QUnhandledException& unhandled) {
        // A wrapper that holds nothing is not silent, unlike the null pointer above, so it still
        // counts as a failure to report.
        return unhandled.exception() && isSilentFailure(unhandled.exception());
    } catch (...) {
        return false;
    }
}

QString failureSentence(const std::exception_ptr& failure, StatementText statement) {
    return failureSentence(failure, QStringLiteral("An unexpected error occurred."), statement);
}

QString failureSentence(const std::exception_ptr& failure, const QString& fallback, StatementText statement) {
    if (!failure)
        return fallback;
    try {
        std::rethrow_exception(failure);
    } catch (const DatabaseError& error) {
        return error.errorDescription(statement);
    } catch (const FileError& error) {
        return error.description();
    } catch (const QUnhandledException& unhandled) {
        // This clause must stay ahead of std::exception, from which QUnhandledException derives;
        // otherwise the wrapper's own what() would be used instead of the message of the exception
        // inside.
        return unhandled.exception() ? failureSentence(unhandled.exception(), fallback, statement) : fallback;
    } catch (const std::exception& error) {
        const QString message = QString::fromUtf8(error.what());
        return message.isEmpty() ? fallback : message;
    } catch (...) {
        return fallback;
    }
}

} // namespace orvik
