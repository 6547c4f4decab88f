/*
 * Draws the selected object from two sources that arrive at different times: the schema the
 * workspace already holds, and the indexes, foreign keys and triggers that must be read from the
 * database. A schema change redraws header, grid and SQL at once, while `load` awaits the reader
 * and redraws the sections only if the selection and the object's name still match. A hidden view
 * skips these reads and catches up in `showEvent`. The menu button follows the unlocked and
 * writing flags, and a chosen action is stored in `action_` before the sheet slot builds a sheet
 * from it.
 */
#include "Orvik/Structure/StructureView.h"

#include "OrvikCore/Database/DatabaseReader.h"
#include "Orvik/Kit/Divider.h"
#include "Orvik/Kit/SQLTextLabel.h"
#include "Orvik/Structure/SchemaEditView.h"
#include "Orvik/Structure/StructureWorkspace.h"

#include <QFontDatabase>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QScrollArea>
#include <QTableWidget>
#include <QPushButton>
#include <QVBoxLayout>

#include <utility>

namespace orvik {

namespace {

// `updateDetails` picks these by index and `sectionLines` finds a section by the same text, so the
// order and the spelling both matter.
const QStringList sectionTitles{QStringLiteral("Indexes"), QStringLiteral("Foreign Keys"), QStringLiteral("Triggers")};

// One point larger than the base and bold: a 13 point label font gives a 14 point headline.
QFont headlineFont(const QFont& base) {
    QFont headline = base;
    headline.setPointSizeF(base.pointSizeF() + 1);
    headline.setBold(true);
    return headline;
}

// Headlines name the object shown: plain text, as the file spells it.
QLabel* headline(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setFont(headlineFont(label->font()));
    return label;
}

} // namespace

// The slot's first function runs when a sheet is to be presented, so it reads `action_` as it is
// then, not as it was at construction. Both the sheet and the slot report back through
// `setShowing`, which ignores a value it already has.
StructureView::StructureView(StructureWorkspace& model, QWidget* parent)
    : QWidget(parent), model_(model),
      sheet_(
          this,
          [this] { return new SchemaEditView(model_, action_, [this](bool value) { setShowing(value); }, this); },
          [this] { setShowing(false); }) {
    setObjectName(QStringLiteral("structureView"));
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);
    // The content and the empty space have the same stretch, and `updateSchema` shows exactly one
    // of them. A hidden widget takes no room in the layout, so the visible one fills the height
    // above the bar.
    root->addWidget(buildContent(), 1);
    // Keeps the bar at the bottom while nothing is selected.
    emptySpace_ = new QWidget(this);
    root->addWidget(emptySpace_, 1);
    root->addWidget(divider(this));
    root->addLayout(buildModifyBar());
    connectModel();

    // The connections report only later changes, so the state the workspace has now is drawn by
    // hand. The widgets must all exist by this point.
    updateSchema();
    updateDetails();
    updateMenu();
}

// MARK: Layout

QWidget* StructureView::buildContent() {
    // Everything about the selected object, shown only while there is one.
    schemaContent_ = new QWidget(this);
    schemaContent_->setObjectName(QStringLiteral("structureContent"));
    auto* content = new QVBoxLayout(schemaContent_);
    content->setContentsMargins(0, 0, 0, 0);
    content->setSpacing(0);
    content->addLayout(buildHeader());
    // The stretch factors 2 and 3 share the height left by the header: of 500 pixels the grid gets
    // about 200 and the details about 300, and the grid never falls below its minimum height.
    content->addWidget(buildColumnTable(), 2);
    content->addWidget(divider(schemaContent_));
    content->addWidget(buildDetails(), 3);
    return schemaContent_;
}

QHBoxLayout* StructureView::buildHeader() {
    auto* header = new QHBoxLayout();
    header->setContentsMargins(12, 10, 12, 10);
    header->setSpacing(10);
    name_ = headline(QString(), schemaContent_);
    name_->setObjectName(QStringLiteral("structureName"));
    name_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    withoutRowID_ = new QLabel(QStringLiteral("WITHOUT ROWID"), schemaContent_);
    withoutRowID_->setObjectName(QStringLiteral("withoutRowID"));
    strict_ = new QLabel(QStringLiteral("STRICT"), schemaContent_);
    strict_->setObjectName(QStringLiteral("strict"));
    header->addWidget(name_);
    header->addWidget(withoutRowID_);
    header->addWidget(strict_);
    header->addStretch();
    return header;
}

QTableWidget* StructureView::buildColumnTable() {
    columns_ = new QTableWidget(0, 6, schemaContent_);
    columns_->setObjectName(QStringLiteral("columnTable"));
    // The order of these six labels must match the order of `cells` in `updateSchema`.
    columns_->setHorizontalHeaderLabels({QStringLiteral("Column"), QStringLiteral("Type"), QStringLiteral("Required"),
                                         QStringLiteral("Primary Key"), QStringLiteral("Default"),
                                         QStringLiteral("Generated")});
    columns_->setMinimumHeight(130);
    columns_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    columns_->setSelectionBehavior(QAbstractItemView::SelectRows);
    columns_->setAlternatingRowColors(true);
    columns_->setShowGrid(false);
    columns_->setFrameShape(QFrame::NoFrame);
    columns_->verticalHeader()->hide();
    columns_->horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    columns_->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
    return columns_;
}

QScrollArea* StructureView::buildDetails() {
    auto* scroll = new QScrollArea(schemaContent_);
    scroll->setObjectName(QStringLiteral("structureDetails"));
    // The stack takes the width of the viewport. With the horizontal bar switched off, long lines
    // depend on this to wrap instead of being cut.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The bar keeps its width at all times, so wrapped text does not reflow when the content grows
    // past the visible height.
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    auto* stack = new QWidget(scroll);
    auto* stackLayout = new QVBoxLayout(stack);
    stackLayout->setContentsMargins(12, 12, 12, 12);
    stackLayout->setSpacing(14);
    // The sections get a box of their own, so `updateDetails` can empty that layout without
    // touching the CREATE statement below it.
    sectionBox_ = new QWidget(stack);
    sections_ = new QVBoxLayout(sectionBox_);
    sections_->setContentsMargins(0, 0, 0, 0);
    sections_->setSpacing(14);
    stackLayout->addWidget(sectionBox_);
    stackLayout->addWidget(headline(QStringLiteral("CREATE Statement"), stack));
    sql_ = new SQLTextLabel(stack);
    sql_->setObjectName(QStringLiteral("createStatement"));
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPointSizeF(font().pointSizeF());
    sql_->setFont(mono);
    sql_->setWordWrap(true);
    sql_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    stackLayout->addWidget(sql_);
    stackLayout->addStretch();
    scroll->setWidget(stack);
    return scroll;
}

QHBoxLayout* StructureView::buildModifyBar() {
    auto* bar = new QHBoxLayout();
    bar->setContentsMargins(8, 8, 8, 8);
    modify_ = new QPushButton(QStringLiteral("Modify Schema\u2026"), this);
    modify_->setObjectName(QStringLiteral("modifySchema"));
    modify_->setAutoDefault(false);
    menu_ = new QMenu(modify_);
    menu_->setObjectName(QStringLiteral("modifySchemaMenu"));
    // The same seven entries whatever the selected object is: the database refuses what does not apply.
    for (const QString& action : SchemaEditView::actions())
        menu_->addAction(action, this, [this, action] { choose(action); });
    modify_->setMenu(menu_);
    bar->addWidget(modify_);
    bar->addStretch();
    return bar;
}

// Passing `this` as receiver ends each connection with the view, so the captured pointer is not
// used after it.
void StructureView::connectModel() {
    model_.onSchemaChanged(this, [this] { updateSchema(); });
    model_.onUnlockedChanged(this, [this] { updateMenu(); });
    model_.onWritingChanged(this, [this] { updateMenu(); });
    // Only a view on screen reads: the window keeps this view while other modes show.
    model_.onSelectedChanged(this, [this] {
        if (isVisible())
            reload();
    });
    model_.onSchemaChanged(this, [this] {
        if (isVisible())
            reload();
    });
    model_.onRevisionChanged(this, [this] {
        // Neither kept nor cancelled: a result for another selection is dropped by `load` itself.
        if (isVisible())
            load(CancellationToken());
    });
}

StructureView::~StructureView() { loadTask_.cancel(); }

// Changes that came while the view was hidden started no read, so each showing reads again.
void StructureView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    reload();
}

// MARK: Loading

void StructureView::reload() {
    // The earlier read is cancelled before its handle is replaced, since afterwards nothing here
    // could reach it.
    loadTask_.cancel();
    loadTask_ = load(CancellationToken());
}

GuiTask StructureView::load(CancellationToken token) {
    // Copied, not referenced: the workspace may replace its schema while the read is awaited, and
    // the original is needed for the comparison afterwards.
    const std::optional<TableSchema> schema = model_.schema();
    if (!schema)
        co_return;
    // Also a copy, compared with the live selection once the read returns.
    const std::optional<QString> noted = model_.selected();
    StructureDetails result;
    try {
        result = co_await on(this, model_.reader().structure(*schema));
    } catch (...) {
        // On failure `details_` and the sections stay as they were. Everything may be caught here
        // because `show` stays silent on cancellations and interrupted statements.
        model_.show(std::current_exception());
        co_return;
    }
    if (token.isCancelled() || model_.selected() != noted)
        co_return;
    // The schema may have moved on to another object while the read ran; its header must not
    // show these details.
    if (!model_.schema() || model_.schema()->object.name != schema->object.name)
        co_return;
    // Stored before the redraw, which reads `details_`; the signal comes last, so a listener finds
    // both the value and the widgets up to date.
    details_ = std::move(result);
    updateDetails();
    Q_EMIT detailsChanged();
}

// MARK: Following the workspace

void StructureView::updateSchema() {
    const std::optional<TableSchema>& schema = model_.schema();
    // Without a schema the labels and the grid keep their old contents and are merely hidden,
    // which is why `createStatement` checks visibility before it returns text.
    schemaContent_->setVisible(schema.has_value());
    emptySpace_->setVisible(!schema.has_value());
    if (!schema)
        return;
    name_->setText(schema->object.name);
    withoutRowID_->setVisible(schema->withoutRowID);
    strict_->setVisible(schema->strict);
    // Shrinking the row count deletes surplus rows; the remaining cells are replaced below.
    columns_->setRowCount(static_cast<int>(schema->columns.size()));
    for (int row = 0; row < schema->columns.size(); ++row) {
        const DatabaseColumn& column = schema->columns.at(row);
        // In the order of the header labels. The key column shows the column's position in the
        // primary key, so the second column of a composite key shows 2, and a column outside the
        // key shows nothing. False flags and a missing default are blank too.
        const QStringList cells{column.name,
                                column.type,
                                column.required ? QStringLiteral("Yes") : QString(),
                                column.primaryKey >= 1 ? QString::number(column.primaryKey) : QString(),
                                column.defaultSQL.value_or(QString()),
                                column.generated ? QStringLiteral("Yes") : QString()};
        // The table owns its items and deletes the one it replaces, so refilling the grid does not
        // leak.
        for (int cell = 0; cell < cells.size(); ++cell)
            columns_->setItem(row, cell, new QTableWidgetItem(cells.at(cell)));
    }
    sql_->setSQL(schema->object.sql);
}

void StructureView::updateDetails() {
    // A layout item does not own its widget, so both are deleted. `takeAt` returns null once the
    // layout is empty, which ends the loop.
    while (QLayoutItem* item = sections_->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    // Before the first successful read this is an empty value, and each section then says "None".
    const StructureDetails details = details_.value_or(StructureDetails());
    sections_->addWidget(section(sectionTitles.at(0), details.indexes));
    sections_->addWidget(section(sectionTitles.at(1), details.foreignKeys));
    sections_->addWidget(section(sectionTitles.at(2), details.triggers, true));
}

// Builds one headline with a line per row. A trigger row of a name and its SQL becomes the
// isolated name, three spaces and the isolated SQL; a row of the other sections is joined with
// three spaces as plain text.
QWidget* StructureView::section(const QString& title, const QList<QStringList>& rows, bool endsWithSQL) {
    auto* box = new QWidget(sectionBox_);
    box->setObjectName(QStringLiteral("section"));
    // The boxes all share one object name, so this property is what tells them apart in
    // `sectionLines`.
    box->setProperty("title", title);
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    layout->addWidget(headline(title, box));
    if (rows.isEmpty()) {
        auto* none = new QLabel(QStringLiteral("None"), box);
        // Named like a real row so that `sectionLines` returns "None" for an empty section. The
        // headline has no such name and is left out.
        none->setObjectName(QStringLiteral("line"));
        none->setForegroundRole(QPalette::PlaceholderText);
        layout->addWidget(none);
    }
    for (const QStringList& row : rows) {
        QLabel* line = nullptr;
        if (endsWithSQL && !row.isEmpty()) {
            // The row's SQL is shown isolated and copied as the file holds it.
            IsolatedSQL shown;
            // Stops before the last part, which is the SQL; a row with a single part is SQL alone.
            for (qsizetype i = 0; i + 1 < row.size(); ++i) {
                shown.appendIsolatedName(row[i]);
                shown.append(QStringLiteral("   "));
            }
            shown.append(isolatedSQL(row.last()));
            auto* sql = new SQLTextLabel(box);
            sql->setShown(std::move(shown));
            line = sql;
        } else {
            // Plain text keeps a name containing markup characters from being rendered as rich
            // text.
            line = new QLabel(row.join(QStringLiteral("   ")), box);
            line->setTextFormat(Qt::PlainText);
            line->setTextInteractionFlags(Qt::TextSelectableByMouse);
        }
        line->setObjectName(QStringLiteral("line"));
        line->setWordWrap(true);
        layout->addWidget(line);
    }
    return box;
}

// Schema changes are offered only while the window is unlocked and no write is running.
void StructureView::updateMenu() { modify_->setEnabled(model_.unlocked() && !model_.writing()); }

QStringList StructureView::sectionLines(const QString& title) const {
    // Only direct children are searched, so labels nested deeper cannot be mistaken for lines. An
    // unknown title gives an empty list, unlike an empty section, which gives "None".
    const auto boxes = sectionBox_->findChildren<QWidget*>(QStringLiteral("section"), Qt::FindDirectChildrenOnly);
    for (const QWidget* box : boxes)
        if (box->property("title").toString() == title) {
            QStringList lines;
            for (const QLabel* line : box->findChildren<QLabel*>(QStringLiteral("line"), Qt::FindDirectChildrenOnly))
                lines.append(line->text());
            return lines;
        }
    return {};
}

// Visibility is asked relative to this view, so the answer does not depend on whether the window
// itself is on screen.
QString StructureView::createStatement() const { return schemaContent_->isVisibleTo(this) ? sql_->text() : QString(); }

// MARK: The sheet

void StructureView::choose(const QString& action) {
    // Set first, because presenting the sheet reads it. If a sheet is already showing,
    // `setShowing` returns early and no second one is requested.
    action_ = action;
    setShowing(true);
}

void StructureView::setShowing(bool value) {
    // Stops the loop in which closing the slot's sheet reports false again.
    if (showing_ == value)
        return;
    showing_ = value;
    sheet_.follow(showing_);
}

// The cast holds because the slot's factory makes nothing but `SchemaEditView`; null stays null.
SchemaEditView* StructureView::sheet() const { return static_cast<SchemaEditView*>(sheet_.sheet()); }

} // namespace orvik
