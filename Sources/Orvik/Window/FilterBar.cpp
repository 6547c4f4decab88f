/*
 * Shows the workspace's browse request as removable chips and lets the user add a condition to it
 * in a dialog. The request is the shared state: removing a chip or applying the dialog copies it,
 * changes the copy, stores it with setRequest and then asks for a reload. The bar keeps no filter
 * list of its own, because requestChanged makes it drop its chips and build new ones from the
 * request. The dialog needs prepare before it is shown, as its constructor leaves the column
 * picker empty.
 */
#include "Orvik/Window/FilterBar.h"

#include "Orvik/Kit/Divider.h"
#include "Orvik/Kit/Icons.h"
#include "Orvik/Workspace/Workspace.h"
#include "Orvik/Kit/PluginText.h"
#include "OrvikCore/Foundation/Graphemes.h"

#include <QComboBox>
#include <QFormLayout>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QtMath>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

namespace orvik {

namespace {

// Chip measures, shared by sizeHint and paintEvent: both must use the same ones, or the space
// reserved for the title no longer matches the space it is drawn in.
constexpr int chipHeight = 22;
constexpr int chipLeading = 10;
constexpr int chipTrailing = 8;
constexpr int chipSpacing = 4;
constexpr int chipIcon = 10;

QFont captionFont(const QFont& base) {
    QFont caption = base;
    caption.setPointSizeF(base.pointSizeF() - 1);
    return caption;
}

} // namespace

QString filterTitle(const TableFilter& filter) {
    // The column's name and the values are the file's: each stands isolated from the words around it.
    const QString head = isolatedName(filter.column) + QLatin1Char(' ') + rawValue(filter.operation);
    // The null tests take no value, so their title ends after the condition. Only "between" shows
    // the second value; for the other conditions it is left out, although the editor stores one
    // with every filter.
    switch (filter.operation) {
    case FilterOperator::isNull:
    case FilterOperator::notNull:
        return head;
    case FilterOperator::between:
        return head + QLatin1Char(' ') + isolatedName(filter.value.display()) + QStringLiteral(" and ") +
               isolatedName(filter.second.display());
    default:
        return head + QLatin1Char(' ') + isolatedName(filter.value.display());
    }
}

// MARK: Chips

FilterChip::FilterChip(const QString& title, const QString& help, QWidget* parent) : QAbstractButton(parent) {
    setText(title);
    // Both name a column and a value of the file.
    setToolTip(plainToolTip(help));
    setAccessibleName(help);
    setCursor(Qt::PointingHandCursor);
    // The chip can be reached with Tab, but clicking it does not move the keyboard focus.
    setFocusPolicy(Qt::TabFocus);
    setFont(captionFont(font()));
    // Makes Qt repaint the chip when the pointer enters or leaves, which the hover shade in
    // paintEvent depends on.
    setAttribute(Qt::WA_Hover);
    setFixedHeight(chipHeight);
    // Caps the chip however long the filter's value is. The full title stays in text() and in the
    // tooltip; only the drawing shortens it.
    setMaximumWidth(maximumChipWidth);
}

QSize FilterChip::sizeHint() const {
    // Fractional advances round up, so the whole title fits without elision.
    const int textWidth = qCeil(QFontMetricsF(font()).horizontalAdvance(text())) + 1;
    // A title 100.3 wide counts as 102, which gives 10 + 102 + 4 + 10 + 8 = 134. At the cap of 220
    // the title keeps 188, and anything longer is elided when painted.
    const int width = chipLeading + textWidth + chipSpacing + chipIcon + chipTrailing;
    return QSize(std::min(width, maximumChipWidth), chipHeight);
}

void FilterChip::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The half-pixel inset centres the one-pixel outline inside the widget; on the bare rectangle
    // half of the stroke would be clipped.
    const QRectF body = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QColor fill = palette().color(QPalette::Highlight);
    // Pressed is tested before hovered, since a pressed chip is normally under the pointer as
    // well.
    fill.setAlphaF(isDown() ? 0.28 : underMouse() ? 0.2 : 0.12);
    QColor edge = palette().color(QPalette::Highlight);
    edge.setAlphaF(0.35);
    painter.setPen(QPen(edge, 1.0));
    painter.setBrush(fill);
    painter.drawRoundedRect(body, body.height() / 2, body.height() / 2);

    const int iconLeft = width() - chipTrailing - chipIcon;
    // Works back from the right edge with the measures of sizeHint: in a chip 134 wide the icon
    // starts at 116 and the title gets 116 - 4 - 10 = 102, just what was reserved for it.
    const QRect textRect(chipLeading, 0, iconLeft - chipSpacing - chipLeading, height());
    painter.setPen(palette().color(QPalette::WindowText));
    painter.drawText(textRect, Qt::AlignVCenter | Qt::AlignLeft,
                     fontMetrics().elidedText(text(), Qt::ElideRight, textRect.width()));
    // Requested on each paint with the current text colour and pixel ratio, so a change of palette
    // or screen shows at the next repaint.
    const QPixmap mark =
        tintedSymbol(Symbol::close, chipIcon, palette().color(QPalette::WindowText), devicePixelRatioF());
    painter.drawPixmap(iconLeft, (height() - chipIcon) / 2, mark);
}

// MARK: The bar

FilterBar::FilterBar(Workspace& model, QWidget* parent) : QWidget(parent), model_(model) {
    setObjectName(QStringLiteral("filterBar"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    auto* row = new QHBoxLayout();
    row->setContentsMargins(8, 8, 8, 8);
    row->setSpacing(10);
    outer->addLayout(row);
    outer->addWidget(divider(this));

    auto* label = new QWidget(this);
    auto* labelLayout = new QHBoxLayout(label);
    labelLayout->setContentsMargins(0, 0, 0, 0);
    labelLayout->setSpacing(4);
    auto* icon = new QLabel(label);
    icon->setPixmap(symbolIcon(Symbol::filterActive).pixmap(QSize(14, 14), devicePixelRatioF()));
    labelLayout->addWidget(icon);
    count_ = new QLabel(label);
    count_->setObjectName(QStringLiteral("filterCount"));
    count_->setFont(captionFont(font()));
    labelLayout->addWidget(count_);
    label->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
    row->addWidget(label);

    auto* scroller = new QScrollArea(this);
    scroller->setFrameShape(QFrame::NoFrame);
    scroller->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroller->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The chip height of 22 plus the strip's margins of 1 above and below. With both scroll bars
    // off, a higher chip or margin would be cut off unless this grows too.
    scroller->setFixedHeight(24);
    scroller->setWidgetResizable(true);
    scroller->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
    strip_ = new QWidget(scroller);
    strip_->setObjectName(QStringLiteral("chipStrip"));
    strip_->setAutoFillBackground(false);
    chipLayout_ = new QHBoxLayout(strip_);
    chipLayout_->setContentsMargins(0, 1, 0, 1);
    chipLayout_->setSpacing(6);
    // Takes up the spare width so that the chips stay packed to the left. It must remain the last
    // item: rebuild inserts chips by position, counting from zero, in front of it.
    chipLayout_->addStretch();
    scroller->setWidget(strip_);
    scroller->viewport()->setAutoFillBackground(false);
    row->addWidget(scroller, 1);

    clearAll_ = new QPushButton(QStringLiteral("Clear All"), this);
    clearAll_->setObjectName(QStringLiteral("clearAll"));
    clearAll_->setToolTip(QStringLiteral("Clear all filters and the current-table search; keep sorting."));
    clearAll_->setFont(captionFont(font()));
    clearAll_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    connect(clearAll_, &QPushButton::clicked, &model_, &Workspace::clearFilters);
    row->addWidget(clearAll_);

    connect(&model_, &Workspace::requestChanged, this, &FilterBar::rebuild);
    // The signal reports only later changes, so the request already in the model is read here.
    rebuild();
}

QList<FilterChip*> FilterBar::chips() const {
    QList<FilterChip*> ordered;
    // The layout also holds the trailing stretch, whose widget() is null; the cast turns that into
    // null as well and it is skipped.
    for (int i = 0; i < chipLayout_->count(); ++i)
        if (auto* chip = qobject_cast<FilterChip*>(chipLayout_->itemAt(i)->widget()))
            ordered.append(chip);
    return ordered;
}

void FilterBar::rebuild() {
    const int count = model_.activeFilterCount();
    setVisible(count >= 1);
    count_->setText(QStringLiteral("Filtered (%1)").arg(count));

    // A chip may be the sender of the change that rebuilds the bar: delete it later.
    for (FilterChip* chip : chips()) {
        // Leaves the layout at once, so that chips() and the positions used below do not count it.
        // It stays a child of the strip until the event loop deletes it, hence the explicit hide.
        chipLayout_->removeWidget(chip);
        chip->hide();
        chip->deleteLater();
    }
    // Next free place in the strip. With a search and two filters the chips land at 0, 1 and 2;
    // without a search the filters start at 0.
    int position = 0;
    const BrowseRequest& request = model_.request();
    if (!request.search.isEmpty()) {
        auto* chip = new FilterChip(QStringLiteral("Search: ") + request.search,
                                    QStringLiteral("Remove search: ") + request.search, strip_);
        connect(chip, &FilterChip::clicked, this, &FilterBar::removeSearch);
        chipLayout_->insertWidget(position++, chip);
    }
    for (const TableFilter& filter : request.filters) {
        const QString title = filterTitle(filter);
        auto* chip = new FilterChip(title, QStringLiteral("Remove filter: ") + title, strip_);
        // The id is copied into the handler because the request that `filter` refers to can be
        // replaced before the click. An id also stays right when other filters come or go, which a
        // position would not.
        connect(chip, &FilterChip::clicked, this, [this, id = filter.id] { removeFilter(id); });
        chipLayout_->insertWidget(position++, chip);
    }
}

void FilterBar::removeSearch() {
    // The request first: the field's change then finds nothing left to apply.
    BrowseRequest changed = model_.request();
    changed.search.clear();
    model_.setRequest(changed);
    model_.setSearch(QString());
    model_.reload();
}

void FilterBar::removeFilter(const QUuid& id) {
    BrowseRequest changed = model_.request();
    // An id that is no longer in the list removes nothing; the request is then stored unchanged
    // and still reloaded.
    changed.filters.removeIf([&id](const TableFilter& filter) { return filter.id == id; });
    model_.setRequest(changed);
    model_.reload();
}

// MARK: The editor

FilterEditor::FilterEditor(Workspace& model, QWidget* parent) : QDialog(parent), model_(model) {
    setObjectName(QStringLiteral("filterEditor"));
    setWindowTitle(QStringLiteral("Add Filter"));
    setWindowModality(Qt::WindowModal);
    setFixedWidth(editorWidth);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(20, 20, 20, 16);
    outer->setSpacing(16);
    form_ = new QFormLayout();
    form_->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    form_->setHorizontalSpacing(12);
    form_->setVerticalSpacing(10);
    outer->addLayout(form_);

    column_ = new QComboBox(this);
    column_->setObjectName(QStringLiteral("filterColumn"));
    form_->addRow(QStringLiteral("Column"), column_);
    condition_ = new QComboBox(this);
    condition_->setObjectName(QStringLiteral("filterCondition"));
    // Each entry carries its operator as item data, so operation() depends neither on the order of
    // the entries nor on their text.
    for (FilterOperator operation : filterOperatorAllCases)
        condition_->addItem(rawValue(operation), static_cast<int>(operation));
    form_->addRow(QStringLiteral("Condition"), condition_);
    value_ = new QLineEdit(this);
    value_->setObjectName(QStringLiteral("filterValue"));
    form_->addRow(QStringLiteral("Value"), value_);
    second_ = new QLineEdit(this);
    second_->setObjectName(QStringLiteral("filterSecond"));
    form_->addRow(QStringLiteral("And"), second_);

    auto* buttons = new QHBoxLayout();
    cancel_ = new QPushButton(QStringLiteral("Cancel"), this);
    // Push buttons in a dialog are auto-default, so a focused Cancel would otherwise take over the
    // Enter key from Apply.
    cancel_->setAutoDefault(false);
    apply_ = new QPushButton(QStringLiteral("Apply"), this);
    apply_->setDefault(true);
    buttons->addWidget(cancel_);
    buttons->addStretch();
    buttons->addWidget(apply_);
    outer->addLayout(buttons);

    connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
    connect(apply_, &QPushButton::clicked, this, &FilterEditor::applyFilter);
    // Connected only after the entries and both value fields exist: adding the first entry already
    // changes the index, and updateRows would then use fields not yet created. The call below sets
    // up the rows for that first entry instead.
    connect(condition_, &QComboBox::currentIndexChanged, this, &FilterEditor::updateRows);
    updateRows();
}

void FilterEditor::prepare() {
    // Drops the columns of the previous table, so that repeated calls do not pile up entries.
    column_->clear();
    if (const std::optional<TableSchema>& schema = model_.schema())
        for (const DatabaseColumn& column : schema->columns)
            column_->addItem(column.name);
    // Without a schema, or with one that has no columns, the picker stays empty with nothing
    // selected.
    column_->setCurrentIndex(column_->count() > 0 ? 0 : -1);
}

FilterOperator FilterEditor::operation() const {
    return static_cast<FilterOperator>(condition_->currentData().toInt());
}

void FilterEditor::updateRows() {
    const FilterOperator current = operation();
    // Hides the row's label together with its field. The null tests show no value row, "between"
    // shows both, the others only the first. Text in a hidden field is kept and returns with its
    // row.
    form_->setRowVisible(value_, current != FilterOperator::isNull && current != FilterOperator::notNull);
    form_->setRowVisible(second_, current == FilterOperator::between);
    // The width is fixed, so only the height follows the number of visible rows.
    adjustSize();
}

void FilterEditor::applyFilter() {
    const QString columnName = column_->currentText();
    // Stays empty when there is no schema or no column has the chosen name; the typed values are
    // then converted without a declared type.
    QString declaredType;
    if (const std::optional<TableSchema>& schema = model_.schema())
        for (const DatabaseColumn& column : schema->columns)
            if (column.name == columnName) {
                declaredType = column.type;
                break;
            }
    // Both values are taken whatever the condition; the query ignores those it does not use.
    TableFilter filter(columnName, operation(), SQLiteValue::input(value_->text(), declaredType),
                       SQLiteValue::input(second_->text(), declaredType));
    BrowseRequest changed = model_.request();
    // Adds to the filters already there and leaves the rest of the request, such as the search, as
    // it was.
    changed.filters.append(std::move(filter));
    model_.setRequest(changed);
    // Closes the sheet before the reload is started.
    accept();
    model_.reload();
}

} // namespace orvik
