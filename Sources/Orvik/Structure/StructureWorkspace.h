#pragma once

#include "OrvikCore/Database/BrowseModel.h"

#include <QMetaObject>
#include <QObject>
#include <QString>

#include <exception>
#include <functional>
#include <optional>

namespace orvik {

class DatabaseReader;
class SchemaChange;

// What the Structure view and its schema sheet need of their window. The window model implements
// it (the structure folder cannot name the window model, which shows the structure view).
class StructureWorkspace {
public:
    // The window's reader, for the selected object's indexes, foreign keys and triggers.
    virtual DatabaseReader& reader() = 0;
    virtual const std::optional<QString>& selected() const = 0;
    virtual const std::optional<TableSchema>& schema() const = 0;
    virtual bool unlocked() const = 0;
    virtual bool writing() const = 0;
    virtual const std::optional<QString>& error() const = 0;
    virtual void setError(std::optional<QString> value) = 0;
    // Changes the selected table's schema under the window's write gate; `completion` runs once
    // it is committed.
    virtual void modifySchema(const SchemaChange& change, std::function<void()> completion = {}) = 0;
    // Reports a failure in the window; cancellations and interrupted statements stay silent.
    virtual void show(const std::exception_ptr& error) = 0;
    // Each calls `slot` in `receiver`'s context whenever its value changes, while `receiver` lives
    // (revision: the browsed rows were read again or written).
    virtual QMetaObject::Connection onSelectedChanged(QObject* receiver, std::function<void()> slot) = 0;
    virtual QMetaObject::Connection onSchemaChanged(QObject* receiver, std::function<void()> slot) = 0;
    virtual QMetaObject::Connection onUnlockedChanged(QObject* receiver, std::function<void()> slot) = 0;
    virtual QMetaObject::Connection onWritingChanged(QObject* receiver, std::function<void()> slot) = 0;
    virtual QMetaObject::Connection onErrorChanged(QObject* receiver, std::function<void()> slot) = 0;
    virtual QMetaObject::Connection onRevisionChanged(QObject* receiver, std::function<void()> slot) = 0;

protected:
    ~StructureWorkspace() = default;
};

} // namespace orvik
