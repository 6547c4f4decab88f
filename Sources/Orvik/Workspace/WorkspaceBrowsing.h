#pragma once

#include "OrvikCore/Database/BrowseModel.h"
#include "OrvikCore/Foundation/GuiTask.h"
#include "Orvik/Workspace/BrowsedRows.h"

#include <QFuture>
#include <QList>
#include <QObject>
#include <QString>

#include <cstdint>
#include <exception>
#include <optional>

namespace orvik {

class DatabaseReader;

// What a window browses: the open file's path, its objects and the name of the browsed one, the
// request (filters, search text and sort) and the search field's text, the browsed object's
// schema and its rows (`BrowsedRows`), the reload of schema and first page through the browsing
// reader, the debounced search, and the count of matching rows through the counting reader.
// Every result is checked against the browse generation, which each reset raises. Needs nothing
// of the window but the two readers: it tells of a reload's start (`reloading`) and of every
// failure (`failed`) by signals.
class WorkspaceBrowsing : public QObject, public FailureSink {
    Q_OBJECT
public:
    static constexpr int searchDebounceMilliseconds = 250;

    WorkspaceBrowsing(DatabaseReader& reader, DatabaseReader& countReader);

    // The open file; none until an opening has read its objects.
    const std::optional<QString>& url() const { return url_; }
    void setUrl(std::optional<QString> value);
    // The tables and views of the file, in the reader's order.
    const QList<DatabaseObject>& objects() const { return objects_; }
    void setObjects(QList<DatabaseObject> value);
    // The name of the browsed table or view.
    const std::optional<QString>& selected() const { return selected_; }
    void setSelected(std::optional<QString> value);

    const BrowseRequest& request() const { return request_; }
    void setRequest(const BrowseRequest& value);
    const QString& search() const { return search_; }
    void setSearch(const QString& value);
    std::int64_t searchFocusRequest() const { return searchFocusRequest_; }
    void requestSearchFocus();
    const std::optional<TableSchema>& schema() const { return schema_; }
    void setSchema(std::optional<TableSchema> value);
    // A reload or an extending page is being read.
    bool busy() const { return busy_; }
    void setBusy(bool value);
    // Raised after every change of the rows shown.
    std::int64_t revision() const { return revision_; }
    void bumpRevision();
    // Raised whenever the browsed object, request or file changes: a result started under an
    // older value is dropped.
    std::uint64_t generation() const { return generation_; }
    const QString& countStatus() const { return countStatus_; }
    BrowsedRows& rows() { return rows_; }
    const BrowsedRows& rows() const { return rows_; }

    // Drops the rows (after `reloading`) and reads the selected object's schema and first page
    // again.
    void reload();
    // Ascending, descending, then no sort.
    void sort(const QString& column);
    // Copies the search field's text into the request after a pause, then reloads.
    void searchChanged();
    // Empties the search text and the filters, keeps the sort, reloads.
    void clearFilters();
    int activeFilterCount() const;
    void countRows();
    // Stops a running count: cancels it, interrupts the counting reader, clears `countStatus`.
    void stopCount();
    // Cancels the running count; its status stays.
    void cancelCount() { countTask_.cancel(); }
    // Stops the running reload or search pause, interrupts the browsing reader and raises the
    // generation, so nothing started before publishes; page loads already running go on.
    void interrupt();
    // The same, and the page loads stop too.
    void stopWork();
    // Raises the generation alone.
    void advanceGeneration() { ++generation_; }
    // Finishes when the running reload (or search pause) has ended.
    QFuture<void> reloadFinished() const { return task_.finished(); }

    void reportFailure(const std::exception_ptr& failure) override;

Q_SIGNALS:
    void urlChanged();
    void objectsChanged();
    void selectedChanged();
    void requestChanged();
    void searchTextChanged();
    void searchFocusRequestChanged();
    void schemaChanged();
    void busyChanged();
    void revisionChanged();
    void countStatusChanged();
    // A reload begins: whatever points at the rows about to go lets go of them now.
    void reloading();
    // A reload, a page load or a count failed (or a task of the browsing let a failure escape);
    // the window shows it in its error line.
    void failed(const std::exception_ptr& failure);

private:
    void setCountStatus(const QString& value);
    GuiTask reloadTask(CancellationToken token, std::uint64_t reloadGeneration, DatabaseObject object);
    GuiTask searchDelayTask(CancellationToken token);
    GuiTask countTask(CancellationToken token, std::optional<QString> countSelected, BrowseRequest countRequest,
                      TableSchema countSchema, QString path);

    DatabaseReader& reader_;
    DatabaseReader& countReader_;
    std::optional<QString> url_;
    QList<DatabaseObject> objects_;
    std::optional<QString> selected_;
    BrowseRequest request_;
    QString search_;
    std::int64_t searchFocusRequest_ = 0;
    std::optional<TableSchema> schema_;
    bool busy_ = false;
    std::int64_t revision_ = 0;
    std::uint64_t generation_ = 0;
    // The running reload or search pause.
    GuiTask task_;
    GuiTask countTask_;
    QString countStatus_;
    BrowsedRows rows_;
};

} // namespace orvik
