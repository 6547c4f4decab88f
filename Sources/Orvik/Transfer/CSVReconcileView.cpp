/*
 * Collects what a CSV reconciliation needs and hands it to the shared model for review and saving.
 * Choosing a file, encoding or delimiter runs `reload`, which drops the old state and starts
 * `headersTask`; that fills `headers_` and `mapping_`, two lists kept parallel by position, and
 * `rebuildMapping` turns them into rows of pickers. Other input changes invalidate the model's
 * review but keep the mapping. Handlers finish in `updateState`, which derives every enabled state
 * afresh. A mapping can be stored in the settings and is restored only for the same table
 * definition and the same headers.
 */
#include "Orvik/Transfer/CSVReconcileView.h"

#include "Orvik/Kit/PluginText.h"
#include "OrvikCore/Foundation/Graphemes.h"
#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Database/Failure.h"
#include "OrvikCore/Foundation/Settings.h"
#include "Orvik/Kit/SheetText.h"
#include "Orvik/Kit/WindowModalChildren.h"
#include "Orvik/Transfer/ChangeReviewView.h"
#include "Orvik/Transfer/GuidedChangeModel.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QCryptographicHash>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QSet>
#include <QVBoxLayout>

#include <algorithm>
#include <utility>

namespace orvik {

namespace {

// One saved mapping: for one table definition and one list of CSV headers.
struct CSVMappingProfile {
    // The table's CREATE statement, compared as exact text when a profile is loaded.
    QString schema;
    QStringList headers;
    // One entry per header, in the same order; `loadProfile` rejects a profile whose counts
    // differ.
    QList<CSVColumnMapping> mapping;
    CSVReconcileMode mode = CSVReconcileMode::both;
    // No value means the NULL option is off. An empty string is a value of its own: the option is
    // on and the token is empty text.
    std::optional<QString> nullToken;

    // Modes and conversions are written as their titles, not as enum numbers, so reordering an
    // enum does not change what a saved profile means. The parsers used by `fromJson` must keep
    // accepting the titles written here.
    QByteArray toJson() const {
        QJsonArray mappings;
        for (const CSVColumnMapping& entry : mapping)
            mappings.append(QJsonObject{{QStringLiteral("destination"), entry.destination},
                                        {QStringLiteral("conversion"), title(entry.conversion)}});
        QJsonObject object{{QStringLiteral("schema"), schema},
                           {QStringLiteral("headers"), QJsonArray::fromStringList(headers)},
                           {QStringLiteral("mapping"), mappings},
                           {QStringLiteral("mode"), title(mode)}};
        // Left out when there is no token; `fromJson` reads a missing key as none.
        if (nullToken)
            object.insert(QStringLiteral("nullToken"), *nullToken);
        return QJsonDocument(object).toJson(QJsonDocument::Compact);
    }

    // None for bytes that are not such a profile.
    static std::optional<CSVMappingProfile> fromJson(const QByteArray& bytes) {
        // Empty bytes, as from a setting never saved, do not parse to an object and so give none.
        const QJsonDocument document = QJsonDocument::fromJson(bytes);
        if (!document.isObject())
            return std::nullopt;
        const QJsonObject object = document.object();
        const QJsonValue schema = object.value(QStringLiteral("schema"));
        const QJsonValue headers = object.value(QStringLiteral("headers"));
        const QJsonValue mapping = object.value(QStringLiteral("mapping"));
        const QJsonValue mode = object.value(QStringLiteral("mode"));
        const QJsonValue token = object.value(QStringLiteral("nullToken"));
        // The token is not checked here because it may be missing; its own check comes at the end.
        if (!schema.isString() || !headers.isArray() || !mapping.isArray() || !mode.isString())
            return std::nullopt;
        CSVMappingProfile profile;
        profile.schema = schema.toString();
        for (const QJsonValue header : headers.toArray()) {
            if (!header.isString())
                return std::nullopt;
            profile.headers.append(header.toString());
        }
        for (const QJsonValue entry : mapping.toArray()) {
            const QJsonValue destination = entry.toObject().value(QStringLiteral("destination"));
            // `toObject` on something else gives an empty object, so these lookups are harmless
            // before the entry's kind is checked below. One bad entry rejects the whole profile,
            // since dropping it would shift the later entries against their headers.
            const std::optional<CSVConversion> conversion =
                csvConversion(entry.toObject().value(QStringLiteral("conversion")).toString());
            if (!entry.isObject() || !destination.isString() || !conversion)
                return std::nullopt;
            profile.mapping.append(CSVColumnMapping{destination.toString(), *conversion});
        }
        const std::optional<CSVReconcileMode> parsedMode = csvReconcileMode(mode.toString());
        if (!parsedMode)
            return std::nullopt;
        profile.mode = *parsedMode;
        // A string is the token, a missing or null value means none, and a number, for example,
        // makes the profile invalid.
        if (token.isString())
            profile.nullToken = token.toString();
        else if (!token.isUndefined() && !token.isNull())
            return std::nullopt;
        return profile;
    }
};

// The error text in `headersTask` spells out this number, so change both together.
constexpr int headerLimit = 64;

} // namespace

// The builders run in the order the rows appear, top to bottom. They only create widgets; signals
// are connected afterwards, so the starting values set on the way do not count as input.
CSVReconcileView::CSVReconcileView(GuidedChangeModel& model, TableSchema schema, QWidget* parent)
    : GuidedChangeSheet(model, parent), schema_(std::move(schema)) {
    setObjectName(QStringLiteral("csvReconcileView"));
    setWindowTitle(QStringLiteral("Reconcile CSV"));
    setWindowModality(Qt::WindowModal);
    setFixedWidth(800);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(10);
    layout->setAlignment(Qt::AlignLeft | Qt::AlignTop);

    auto* title = new QLabel(QStringLiteral("Reconcile CSV into ") + isolatedName(schema_.object.name), this);
    title->setTextFormat(Qt::PlainText);
    title->setFont(titleFont(title->font()));
    layout->addWidget(title);
    layout->addWidget(buildSourceRow());
    layout->addLayout(buildModeRow());
    layout->addWidget(buildKeyCheck());
    layout->addWidget(captionLabel(
        this, true,
        QStringLiteral("First version supports non-null declared primary keys only. Duplicate CSV keys abort "
                       "review. Key spelling is preserved for existing rows. Empty fields remain empty text unless "
                       "they match your NULL token.")));
    layout->addWidget(buildNullRow());
    layout->addWidget(buildMappingArea());
    layout->addLayout(buildProfileRow());

    addReviewAndButtons(
        layout,
        [this] {
            // Run when a review is requested, so the values are those on screen at that moment.
            // The check guards the dereference of `file_`.
            if (file_)
                model_.prepareCSV(*file_, headers_, options(), mapping_, mode(), nullToken());
        },
        [this] { confirmSave(); }, [this] { updateState(); });

    // With no headers yet this gives the mapping area an empty widget and hides it. `updateState`
    // comes last because it needs the buttons, the rows and the inputs.
    rebuildMapping();
    connectInputs();
    updateState();
}

// MARK: Layout

QWidget* CSVReconcileView::buildSourceRow() {
    source_ = new QWidget(this);
    auto* sourceRow = new QHBoxLayout(source_);
    sourceRow->setContentsMargins(0, 0, 0, 0);
    choose_ = new QPushButton(QStringLiteral("Choose CSV\u2026"), source_);
    choose_->setAutoDefault(false);
    sourceRow->addWidget(choose_);
    sourceRow->addWidget(new QLabel(QStringLiteral("Encoding"), source_));
    encoding_ = new QComboBox(source_);
    encoding_->setAccessibleName(QStringLiteral("Encoding"));
    // Each entry carries its enum value as data, and `options` reads that, so the titles can
    // change freely.
    for (const CSVEncodingRow& row : csvEncodings)
        encoding_->addItem(row.title.toString(), static_cast<int>(row.encoding));
    sourceRow->addWidget(encoding_);
    sourceRow->addWidget(new QLabel(QStringLiteral("Delimiter"), source_));
    delimiter_ = new QComboBox(source_);
    delimiter_->setAccessibleName(QStringLiteral("Delimiter"));
    // Unlike the encodings, these are recognised by their text in `options`. A label renamed only
    // here would be read as a comma.
    delimiter_->addItems({QStringLiteral("Comma"), QStringLiteral("Tab"), QStringLiteral("Semicolon")});
    sourceRow->addWidget(delimiter_);
    sourceRow->addStretch(1);
    return source_;
}

QHBoxLayout* CSVReconcileView::buildModeRow() {
    auto* modeRow = new QHBoxLayout();
    modeRow->addWidget(new QLabel(QStringLiteral("Mode"), this));
    mode_ = new QComboBox(this);
    mode_->setAccessibleName(QStringLiteral("Mode"));
    for (const CSVReconcileModeRow& row : csvReconcileModes)
        mode_->addItem(row.title.toString(), static_cast<int>(row.mode));
    // Selected by value, so the default does not depend on the order of the table of modes.
    mode_->setCurrentIndex(mode_->findData(static_cast<int>(CSVReconcileMode::both)));
    modeRow->addWidget(mode_);
    modeRow->addStretch(1);
    return modeRow;
}

QCheckBox* CSVReconcileView::buildKeyCheck() {
    // Names the key columns in key order, which can differ from table order: with `a` second in
    // the key, `b` outside it and `c` first, the text ends in "c, a". The box starts unticked, and
    // no review is possible until the user ticks it.
    QList<DatabaseColumn> keyColumns;
    for (const DatabaseColumn& column : std::as_const(schema_.columns))
        if (column.primaryKey > 0)
            keyColumns.append(column);
    std::stable_sort(keyColumns.begin(), keyColumns.end(),
                     [](const DatabaseColumn& a, const DatabaseColumn& b) { return a.primaryKey < b.primaryKey; });
    QStringList keyNames;
    for (const DatabaseColumn& column : std::as_const(keyColumns))
        keyNames.append(column.name);
    acceptedKey_ = new QCheckBox(QStringLiteral("Match using declared primary key: ") +
                                     keyNames.join(QStringLiteral(", ")),
                                 this);
    return acceptedKey_;
}

QWidget* CSVReconcileView::buildNullRow() {
    nullRow_ = new QWidget(this);
    auto* nullLayout = new QHBoxLayout(nullRow_);
    nullLayout->setContentsMargins(0, 0, 0, 0);
    nullEnabled_ = new QCheckBox(QStringLiteral("Interpret token as SQL NULL"), nullRow_);
    nullLayout->addWidget(nullEnabled_);
    // The field holds a usual token from the start but counts for nothing until the box is ticked,
    // when it also appears.
    nullField_ = new QLineEdit(QStringLiteral("NULL"), nullRow_);
    nullField_->setPlaceholderText(QStringLiteral("Exact token (empty allowed)"));
    nullField_->setAccessibleName(QStringLiteral("Exact token (empty allowed)"));
    nullField_->setVisible(false);
    nullLayout->addWidget(nullField_);
    nullLayout->addStretch(1);
    return nullRow_;
}

QScrollArea* CSVReconcileView::buildMappingArea() {
    mappingArea_ = new QScrollArea(this);
    mappingArea_->setObjectName(QStringLiteral("mappingList"));
    mappingArea_->setWidgetResizable(true);
    mappingArea_->setFrameShape(QFrame::NoFrame);
    return mappingArea_;
}

QHBoxLayout* CSVReconcileView::buildProfileRow() {
    auto* profileRow = new QHBoxLayout();
    saveProfile_ = new QPushButton(QStringLiteral("Save Mapping"), this);
    saveProfile_->setAutoDefault(false);
    loadProfile_ = new QPushButton(QStringLiteral("Load Mapping"), this);
    loadProfile_->setAutoDefault(false);
    profileLabel_ = captionLabel(this, false);
    profileRow->addWidget(saveProfile_);
    profileRow->addWidget(loadProfile_);
    profileRow->addWidget(profileLabel_, 1);
    return profileRow;
}

void CSVReconcileView::connectInputs() {
    // The encoding and the delimiter decide how the header line is split, so they start over like
    // a new file does. The remaining inputs leave the headers valid and only drop the review.
    connect(choose_, &QPushButton::clicked, this, &CSVReconcileView::choose);
    connect(encoding_, &QComboBox::currentIndexChanged, this, &CSVReconcileView::reload);
    connect(delimiter_, &QComboBox::currentIndexChanged, this, &CSVReconcileView::reload);
    connect(mode_, &QComboBox::currentIndexChanged, this, &CSVReconcileView::inputChanged);
    connect(acceptedKey_, &QCheckBox::toggled, this, &CSVReconcileView::inputChanged);
    connect(nullEnabled_, &QCheckBox::toggled, this, [this](bool on) {
        // Shown or hidden before `inputChanged`, whose `updateState` ends by fitting the sheet to
        // its content.
        nullField_->setVisible(on);
        inputChanged();
    });
    connect(nullField_, &QLineEdit::textChanged, this, &CSVReconcileView::inputChanged);
    connect(saveProfile_, &QPushButton::clicked, this, &CSVReconcileView::saveProfile);
    connect(loadProfile_, &QPushButton::clicked, this, &CSVReconcileView::loadProfile);
}

QString CSVReconcileView::profileKey(const TableSchema& schema) {
    // Hashing the CREATE statement gives a key of fixed length for a definition of any length.
    // There is one slot per definition: saving for other headers replaces the earlier mapping, and
    // altering the table leads to a different key.
    return QStringLiteral("CSVMapping.") +
           QString::fromLatin1(
               QCryptographicHash::hash(schema.object.sql.toUtf8(), QCryptographicHash::Sha256).toHex());
}

CSVOptions CSVReconcileView::options() const {
    CSVOptions options;
    const QString name = delimiter_->currentText();
    // The character codes of tab, semicolon and comma, with comma for any other text.
    options.delimiter = name == u"Tab" ? 9 : name == u"Semicolon" ? 59 : 44;
    // The first line is always taken as column names, which the whole mapping is built on.
    options.header = true;
    options.encoding = static_cast<CSVEncoding>(encoding_->currentData().toInt());
    return options;
}

CSVReconcileMode CSVReconcileView::mode() const { return static_cast<CSVReconcileMode>(mode_->currentData().toInt()); }

// A ticked box with an empty field gives an empty token, not none.
std::optional<QString> CSVReconcileView::nullToken() const {
    return nullEnabled_->isChecked() ? std::optional<QString>(nullField_->text()) : std::nullopt;
}

// A position without a row gives null rather than failing.
QComboBox* CSVReconcileView::destinationPicker(int position) const { return destinations_.value(position); }

QComboBox* CSVReconcileView::conversionPicker(int position) const { return conversions_.value(position); }

// MARK: The file and its header line

void CSVReconcileView::choose() {
    QFileDialog panel(this, QStringLiteral("Choose CSV"));
    panel.setFileMode(QFileDialog::ExistingFile);
    // Cancelling leaves the previous file, its mapping and any review untouched.
    if (execSheet(panel) != QDialog::Accepted || panel.selectedFiles().isEmpty())
        return;
    setFile(panel.selectedFiles().constFirst());
}

void CSVReconcileView::setFile(const std::optional<QString>& path) {
    file_ = path;
    // An ampersand in a button's text marks a shortcut letter, so the file name is passed through
    // `withoutMnemonic` first.
    choose_->setText(file_ ? withoutMnemonic(QFileInfo(*file_).fileName()) : QStringLiteral("Choose CSV\u2026"));
    reload();
}

void CSVReconcileView::reload() {
    // The review goes first, then everything derived from the old file, so nothing of it can be
    // combined with the new one.
    model_.invalidate();
    headers_.clear();
    mapping_.clear();
    // Every new file or dialect is confirmed again.
    {
        // Without the blocker, unticking would run `inputChanged` while the headers are already
        // cleared and the rows not yet rebuilt.
        const QSignalBlocker blocker(acceptedKey_);
        acceptedKey_->setChecked(false);
    }
    rebuildMapping();
    if (!file_) {
        updateState();
        return;
    }
    // Set before `updateState`, which then disables the source row, so the user cannot start a
    // second read from it while this one runs.
    loading_ = true;
    updateState();
    headersTask(CancellationToken(), *file_, options());
}

// The path and options are taken by value, so the coroutine keeps its own copies across the await
// even if the view's change. Success and failure both run on to the common ending, which rebuilds
// the rows and clears `loading_`.
GuiTask CSVReconcileView::headersTask(CancellationToken token, QString csv, CSVOptions options) {
    try {
        const QStringList names = co_await on(this, model_.worker().csvHeaders(std::move(csv), options, token));
        // Duplicates show up as a smaller set: id, name, id are three names but two distinct ones,
        // so the file is rejected. The comparison is case-sensitive, so id and ID count as
        // different.
        const QSet<QString> distinct(names.cbegin(), names.cend());
        if (names.isEmpty() || names.size() > headerLimit || distinct.size() != names.size())
            throw DatabaseError(QStringLiteral("Choose a CSV with 1\u201364 unique column headers."), 1);
        // Both lists are filled without another await between them, so the rest of the view does
        // not see one without the other.
        headers_ = names;
        mapping_.clear();
        for (const QString& header : names) {
            CSVColumnMapping entry;
            // Only an exact, case-sensitive match is proposed; a header without one keeps the
            // defaults of a new entry.
            const auto column = std::find_if(schema_.columns.cbegin(), schema_.columns.cend(),
                                             [&](const DatabaseColumn& candidate) { return candidate.name == header; });
            if (column != schema_.columns.cend()) {
                entry.destination = header;
                // The same test SQLite uses for integer affinity: INT anywhere in the declared
                // type, in any case. So `bigint` is read as integer, and so is FLOATING POINT.
                if (column->type.toUpper().contains(QStringLiteral("INT")))
                    entry.conversion = CSVConversion::integer;
            }
            mapping_.append(entry);
        }
    } catch (...) {
        // Whatever failed, no headers remain, and that alone keeps the review and profile buttons
        // disabled.
        headers_.clear();
        mapping_.clear();
        model_.setError(failureSentence(std::current_exception()));
    }
    // Rebuilt before the state is updated, so the sheet is fitted to the new rows.
    rebuildMapping();
    loading_ = false;
    updateState();
}

void CSVReconcileView::rebuildMapping() {
    // These lists point at pickers that are deleted with the old widget below, so they are emptied
    // first.
    destinations_.clear();
    conversions_.clear();
    auto* rows = new QWidget();
    auto* grid = new QGridLayout(rows);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    for (qsizetype position = 0; position < headers_.size(); ++position) {
        auto* name = new QLabel(headers_.at(position), rows);
        name->setTextFormat(Qt::PlainText);
        name->setFixedWidth(150);
        grid->addWidget(name, int(position), 0, Qt::AlignLeft);

        auto* destination = new QComboBox(rows);
        destination->setAccessibleName(QStringLiteral("Destination"));
        // Skip carries an empty destination and sits at index 0, where the selection falls back.
        destination->addItem(QStringLiteral("Skip"), QString());
        // SQLite computes generated columns itself and refuses values written to them, so they are
        // not offered as destinations.
        for (const DatabaseColumn& column : std::as_const(schema_.columns))
            if (!column.generated)
                destination->addItem(column.name, column.name);
        destination->setCurrentIndex(std::max(0, destination->findData(mapping_.at(position).destination)));
        grid->addWidget(destination, int(position), 1);

        auto* conversion = new QComboBox(rows);
        conversion->setAccessibleName(QStringLiteral("Parse as"));
        for (const CSVConversionRow& row : csvConversions)
            conversion->addItem(row.title.toString(), static_cast<int>(row.conversion));
        conversion->setCurrentIndex(conversion->findData(static_cast<int>(mapping_.at(position).conversion)));
        grid->addWidget(conversion, int(position), 2);

        // Connected after the starting selection is set, so building a row does not invalidate the
        // review. The position is captured by value and is the index into `mapping_`; the bounds
        // check covers a list that has been cleared in the meantime.
        connect(destination, &QComboBox::currentIndexChanged, this, [this, destination, position] {
            if (position < mapping_.size())
                mapping_[position].destination = destination->currentData().toString();
            inputChanged();
        });
        connect(conversion, &QComboBox::currentIndexChanged, this, [this, conversion, position] {
            if (position < mapping_.size())
                mapping_[position].conversion = static_cast<CSVConversion>(conversion->currentData().toInt());
            inputChanged();
        });
        destinations_.append(destination);
        conversions_.append(conversion);
    }
    // Column 3 holds nothing and takes the spare width, which keeps the three filled columns
    // together on the left.
    grid->setColumnStretch(3, 1);
    // The old rows go with the widget the area held.
    mappingArea_->setWidget(rows);
    // As high as its rows, up to the limit; then it scrolls.
    mappingArea_->setVisible(!headers_.isEmpty());
    // The frame is counted on both sides. Rows needing 90 pixels give a height of 90 with no
    // frame, while rows needing 300 are held at 145.
    mappingArea_->setFixedHeight(std::min(rows->sizeHint().height() + 2 * mappingArea_->frameWidth(), 145));
}

void CSVReconcileView::inputChanged() {
    // A review never outlives the inputs it was made from.
    model_.invalidate();
    updateState();
}

// MARK: Profiles

void CSVReconcileView::setProfileMessage(const QString& text) {
    profileMessage_ = text;
    profileLabel_->setText(text);
}

void CSVReconcileView::saveProfile() {
    // The values follow the field order of the struct, so moving a field there means changing this
    // line. The file, encoding, delimiter and key confirmation are not part of a profile.
    CSVMappingProfile profile{schema_.object.sql, headers_, mapping_, mode(), nullToken()};
    Settings::setValue(profileKey(), profile.toJson());
    setProfileMessage(QStringLiteral("Mapping saved for this schema and these headers."));
}

void CSVReconcileView::loadProfile() {
    const std::optional<CSVMappingProfile> profile =
        CSVMappingProfile::fromJson(Settings::value(profileKey()).toByteArray());
    // Headers must agree in spelling and order, because the mapping goes by position. The count is
    // checked as well: `rebuildMapping` reads one entry per header and would run past the end of a
    // shorter list.
    if (!profile || profile->schema != schema_.object.sql || profile->headers != headers_ ||
        profile->mapping.size() != headers_.size()) {
        setProfileMessage(QStringLiteral("No mapping matches this schema and these headers."));
        return;
    }
    // Done once by hand, since the blockers below keep the inputs from doing it.
    model_.invalidate();
    mapping_ = profile->mapping;
    {
        // Each of these changes would otherwise run `inputChanged` with the profile only half
        // applied.
        const QSignalBlocker modeBlocker(mode_);
        const QSignalBlocker toggleBlocker(nullEnabled_);
        const QSignalBlocker fieldBlocker(nullField_);
        mode_->setCurrentIndex(mode_->findData(static_cast<int>(profile->mode)));
        nullEnabled_->setChecked(profile->nullToken.has_value());
        // A profile without a token puts the field back to its starting text instead of leaving
        // the last one typed.
        nullField_->setText(profile->nullToken.value_or(QStringLiteral("NULL")));
        // Needed here because the blocked `toggled` signal is what normally shows or hides the
        // field.
        nullField_->setVisible(profile->nullToken.has_value());
    }
    // Comes after `mapping_` is replaced, as the pickers take their selection from it.
    rebuildMapping();
    setProfileMessage(QStringLiteral("Mapping loaded; review the primary key before previewing."));
    updateState();
}

// MARK: State

void CSVReconcileView::updateState() {
    // Computes everything from the present state and keeps none of its own, so it can be called
    // after any change and as often as needed.
    const bool busy = model_.busy();
    // Also disabled while headers load, unlike the other inputs, because these controls are the
    // ones that start a read.
    source_->setEnabled(!busy && !loading_);
    mode_->setEnabled(!busy);
    acceptedKey_->setEnabled(!busy);
    nullRow_->setEnabled(!busy);
    mappingArea_->setEnabled(!busy);
    saveProfile_->setEnabled(!headers_.isEmpty() && !busy);
    loadProfile_->setEnabled(!headers_.isEmpty() && !busy);
    // A review needs a file, headers already read and the key confirmed. After a switch of
    // delimiter, for instance, the box is unticked again, so this is false until the user ticks
    // it.
    updateButtons(!loading_ && file_ && !headers_.isEmpty() && acceptedKey_->isChecked());
    fitContent();
}

void CSVReconcileView::confirmSave() {
    // Qualified because this class's own `confirmSave` takes no arguments and hides the inherited
    // one.
    GuidedChangeSheet::confirmSave(QStringLiteral("Apply this reviewed CSV?"),
                                   QStringLiteral("Commit all reviewed changes together with a recovery snapshot. Stale "
                                           "reviews are rejected. Cell Undo does not cover this operation."));
}

} // namespace orvik
