// Query mode: a whole result paged through the executor and through the window's query model.

#include "Scenarios.h"

#include "OrvikCore/Foundation/Futures.h"
#include "OrvikCore/Query/QueryExecutor.h"
#include "Orvik/Query/QueryModel.h"
#include "Orvik/Shell/ProcessServices.h"
#include "Orvik/Workspace/Workspace.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QSettings>
#include <QStandardPaths>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <vector>

namespace orvik::bench {

namespace {

// Milliseconds the sqlite3 shell takes to print `sql` to /dev/null (the median of half as many
// runs), or a negative number when the shell is missing or fails.
double shellMilliseconds(const Options& options, const QString& sql) {
    std::vector<double> times;
    for (int run = 0; run < std::max(1, options.runs / 2); ++run)
        addTime(times,
                processMilliseconds(QStringLiteral("sqlite3"), {QStringLiteral("-readonly"), options.database, sql}));
    return median(times);
}

} // namespace

// `SELECT * FROM items`: its first page, and every page through the executor and through the query
// model, beside the sqlite3 shell printing the whole result.
void queryScenario(const Items& items, const Options& options) {
    const QString sql = QStringLiteral("SELECT * FROM items");
    const QString& path = items.path;
    std::int64_t rows = 0;
    auto firstPage = [&] {
        QueryExecutor executor;
        executor.open(path, true).waitForFinished();
        const QueryPage page = finishedResult(executor.start(sql, std::nullopt, QueryConsent::confirmed));
        rows = page.rows.size();
        executor.close().waitForFinished();
    };
    auto wholeResult = [&] {
        QueryExecutor executor;
        executor.open(path, true).waitForFinished();
        QueryPage page = finishedResult(executor.start(sql, std::nullopt, QueryConsent::confirmed));
        std::int64_t offset = page.rows.size();
        while (!page.finished) {
            page = finishedResult(executor.page(offset));
            offset += page.rows.size();
        }
        rows = offset;
        executor.close().waitForFinished();
    };
    // The same result paged through the window's query model, as the result grid asks for it: the
    // placeholder row after the known rows, one page at a time, through the bounded page cache.
    std::int64_t modelRows = 0;
    auto wholeResultThroughModel = [&] {
        Workspace workspace(ProcessServices::window());
        workspace.open(path);
        while (!workspace.session() || workspace.busy())
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        QueryModel& model = workspace.query();
        model.setSql(sql);
        model.run();
        while (model.busy())
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        while (!model.finished() && !workspace.error()) {
            model.row(model.count());
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        }
        if (workspace.error())
            std::fprintf(stderr, "query model: %s\n", qPrintable(*workspace.error()));
        modelRows = model.count();
        workspace.close();
        while (!workspace.closed().isFinished())
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    };
    const double first = medianMilliseconds(options.runs, firstPage);
    const double whole = medianMilliseconds(std::max(1, options.runs / 2), wholeResult);
    // A window records recent documents and statement history in the user's settings; the bench
    // keeps its own in the test locations and removes them afterwards.
    QStandardPaths::setTestModeEnabled(true);
    const double throughModel = medianMilliseconds(std::max(1, options.runs / 2), wholeResultThroughModel);
    QSettings(QStringLiteral("Orvik"), QStringLiteral("Orvik")).clear();
    QStandardPaths::setTestModeEnabled(false);
    const double shell = shellMilliseconds(options, sql);
    print("query.rows", rows);
    print("query.first_page_ms", first);
    print("query.all_pages_ms", whole);
    print("query.model_rows", modelRows);
    print("query.model_all_pages_ms", throughModel);
    print("query.sqlite3_shell_ms", shell);
    if (shell > 0) {
        print("query.first_page_to_shell_ratio", first / shell);
        print("query.all_pages_to_shell_ratio", whole / shell);
    }
}

} // namespace orvik::bench
