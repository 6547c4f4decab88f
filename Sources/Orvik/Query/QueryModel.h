#pragma once

#include "Database/QueryExecutor.h"

#include <QObject>
#include <QPointer>

#include <cstdint>
#include <memory>

namespace orvik {

// Query mode of a window. Holds the executor and the run state the window's lifecycle touches;
// the editor, history and result paging join it with the query view.
class QueryModel : public QObject {
    Q_OBJECT
public:
    explicit QueryModel(QObject* parent = nullptr);

    const std::shared_ptr<QueryExecutor>& executor() const { return executor_; }
    std::int64_t generation() const { return generation_; }
    void raiseGeneration() { ++generation_; }
    bool busy() const { return busy_; }
    void setBusy(bool busy);
    QPointer<QObject> workspace;

    // Stops the running query: raises the generation, interrupts the statement, clears busy.
    void cancel();

Q_SIGNALS:
    void busyChanged();

private:
    std::shared_ptr<QueryExecutor> executor_ = std::make_shared<QueryExecutor>();
    std::int64_t generation_ = 0;
    bool busy_ = false;
};

} // namespace orvik
