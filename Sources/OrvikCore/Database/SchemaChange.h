#pragma once

#include <QList>
#include <QString>

#include <optional>
#include <variant>

namespace orvik {

// A column definition for a new table or an added column. The type and the default expression
// are written into the statement as given; only the names are quoted.
struct NewColumn {
    QString name;
    QString type; // the declared type, may be empty
    bool required = false; // NOT NULL
    std::optional<QString> defaultSQL;
    bool primaryKey = false;
    std::optional<QString> referenceTable;
    std::optional<QString> referenceColumn;

    // The column definition: quoted name, a space, the type, then the constraints.
    QString sql() const;

    friend bool operator==(const NewColumn&, const NewColumn&) = default;
};

// One guided schema edit. Each case carries its own payload; `sql()` is the statement that
// carries it out (no IF [NOT] EXISTS, no schema qualifier, no trailing semicolon).
class SchemaChange {
public:
    struct CreateTable {
        QString table;
        QList<NewColumn> columns;
        friend bool operator==(const CreateTable&, const CreateTable&) = default;
    };
    struct RenameTable {
        QString table;
        QString newName;
        friend bool operator==(const RenameTable&, const RenameTable&) = default;
    };
    struct AddColumn {
        QString table;
        NewColumn column;
        friend bool operator==(const AddColumn&, const AddColumn&) = default;
    };
    struct RenameColumn {
        QString table;
        QString column;
        QString newName;
        friend bool operator==(const RenameColumn&, const RenameColumn&) = default;
    };
    struct CreateIndex {
        QString index;
        QString table;
        QString column;
        bool unique = false;
        friend bool operator==(const CreateIndex&, const CreateIndex&) = default;
    };
    struct DropTable {
        QString table;
        friend bool operator==(const DropTable&, const DropTable&) = default;
    };
    struct DropIndex {
        QString index;
        friend bool operator==(const DropIndex&, const DropIndex&) = default;
    };

    using Payload = std::variant<CreateTable, RenameTable, AddColumn, RenameColumn, CreateIndex, DropTable, DropIndex>;

    static SchemaChange createTable(QString table, QList<NewColumn> columns);
    static SchemaChange renameTable(QString table, QString newName);
    static SchemaChange addColumn(QString table, NewColumn column);
    static SchemaChange renameColumn(QString table, QString column, QString newName);
    static SchemaChange createIndex(QString index, QString table, QString column, bool unique);
    static SchemaChange dropTable(QString table);
    static SchemaChange dropIndex(QString index);

    const Payload& payload() const noexcept { return payload_; }

    QString sql() const;

    friend bool operator==(const SchemaChange&, const SchemaChange&) = default;

private:
    explicit SchemaChange(Payload payload) : payload_(std::move(payload)) {}

    Payload payload_;
};

} // namespace orvik
