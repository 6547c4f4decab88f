// The window model as the grid and the Structure view reach it through their small interfaces:
// the grid's closures and the change notifications of the published state.

#include "Orvik/Workspace/Workspace.h"

#include <utility>

namespace orvik {

// Takes over all six closures at once, so a second call replaces the whole set and a closure left
// empty in `calls` clears the earlier one.
void Workspace::installGrid(GridCalls calls) {
    onChange = std::move(calls.changed);
    selectedIndices = std::move(calls.selectedIndices);
    pluginSelection = std::move(calls.pluginSelection);
    pluginCellSelection = std::move(calls.pluginCellSelection);
    pluginGridSelection = std::move(calls.pluginGridSelection);
    // Deletion reads this closure at the time it asks; while it is empty, no rows are deleted.
    confirmDelete = std::move(calls.confirmDelete);
}

// `receiver` bounds the connection: destroying it disconnects `slot`, so captures need only live
// as long as it does. The returned handle can end it sooner.
QMetaObject::Connection Workspace::onSelectedChanged(QObject* receiver, std::function<void()> slot) {
    return connect(this, &Workspace::selectedChanged, receiver, std::move(slot));
}

QMetaObject::Connection Workspace::onSchemaChanged(QObject* receiver, std::function<void()> slot) {
    return connect(this, &Workspace::schemaChanged, receiver, std::move(slot));
}

// Every call adds a connection; registering the same closure twice runs it twice per signal.
QMetaObject::Connection Workspace::onDraftChanged(QObject* receiver, std::function<void()> slot) {
    return connect(this, &Workspace::draftChanged, receiver, std::move(slot));
}

QMetaObject::Connection Workspace::onUnlockedChanged(QObject* receiver, std::function<void()> slot) {
    return connect(this, &Workspace::unlockedChanged, receiver, std::move(slot));
}

// With `receiver` on the emitting thread, `slot` runs inside the emit, before the emitter
// continues.
QMetaObject::Connection Workspace::onWritingChanged(QObject* receiver, std::function<void()> slot) {
    return connect(this, &Workspace::writingChanged, receiver, std::move(slot));
}

QMetaObject::Connection Workspace::onErrorChanged(QObject* receiver, std::function<void()> slot) {
    return connect(this, &Workspace::errorChanged, receiver, std::move(slot));
}

// `slot` receives no arguments, so it must read the current state itself.
QMetaObject::Connection Workspace::onRevisionChanged(QObject* receiver, std::function<void()> slot) {
    return connect(this, &Workspace::revisionChanged, receiver, std::move(slot));
}

} // namespace orvik
