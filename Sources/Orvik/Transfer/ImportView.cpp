/*
 * Lets the user set up a CSV import and shows how the chosen file reads under the current options.
 * Choosing a file or changing a read option updates url_ or options_ and starts an asynchronous
 * preview, whose result lands in preview_ or error_ and is then drawn. A generation counter
 * decides which of several overlapping previews may write its result. The Import button is enabled
 * by updateState from the file, the last preview error and the destination, and startImport hands
 * these choices to the transfer model before closing the sheet.
 */
#include "Orvik/Transfer/ImportView.h"

#include "Orvik/Kit/PluginText.h"
#include "OrvikCore/Foundation/Graphemes.h"
#include "Orvik/Kit/SheetText.h"
#include "OrvikCore/Database/SpreadsheetCodec.h"
#include "OrvikCore/Database/Failure.h"
#include "Orvik/Transfer/TransferModel.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <array>
#include <utility>

namespace orvik {

namespace {

// The title is a view of a string literal, so a row owns no memory and the table can be constexpr.
struct DelimiterRow {
    QStringView title;
    std::uint8_t byte;
};

// The delimiter picker's choices, in order, with the byte each one reads with.
constexpr std::array<DelimiterRow, 3> delimiters{{
    {u"Comma", 44},
    {u"Tab", 9},
    {u"Semicolon", 59},
}};

} // namespace

// The build steps run in visual order, and updateState must come last because it uses name_,
// destination_ and import_, which different steps create. No step may emit a signal connected to
// updateState before the last one has run.
ImportView::ImportView(TransferModel& model, QWidget* parent) : QDialog(parent), model_(model) {
    setObjectName(QStringLiteral("importView"));
    setWindowTitle(QStringLiteral("Import CSV"));
    setWindowModality(Qt::WindowModal);
    setFixedWidth(560);

    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(12);
    layout->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    layout->addWidget(buildTitle());
    buildDestination(layout);
    buildReadOptions(layout);
    buildPreview(layout);
    layout->addLayout(buildButtons());

    updateState();
}

// MARK: Layout

QLabel* ImportView::buildTitle() {
    auto* title = new QLabel(QStringLiteral("Import CSV"), this);
    QFont headline = title->font();
    headline.setBold(true);
    headline.setPointSizeF(headline.pointSizeF() * 1.15);
    title->setFont(headline);
    return title;
}

void ImportView::buildDestination(QVBoxLayout* layout) {
    choose_ = new QPushButton(QStringLiteral("Choose CSV File\u2026"), this);
    choose_->setObjectName(QStringLiteral("chooseFile"));
    choose_->setAutoDefault(false);
    connect(choose_, &QPushButton::clicked, this, &ImportView::chooseFile);
    layout->addWidget(choose_, 0, Qt::AlignLeft);

    create_ = new QCheckBox(QStringLiteral("Create new table"), this);
    create_->setObjectName(QStringLiteral("createTable"));
    // Switching between a new and an existing table changes which destination widget is visible
    // and what Import requires.
    connect(create_, &QCheckBox::toggled, this, &ImportView::updateState);
    layout->addWidget(create_);

    // The default name is set before textChanged is connected, so it does not call updateState
    // while import_ is still null.
    name_ = new QLineEdit(QStringLiteral("imported"), this);
    name_->setObjectName(QStringLiteral("tableName"));
    name_->setPlaceholderText(QStringLiteral("Table name"));
    name_->setAccessibleName(QStringLiteral("Table name"));
    connect(name_, &QLineEdit::textChanged, this, &ImportView::updateState);
    layout->addWidget(name_);

    destination_ = new QLabel(this);
    destination_->setObjectName(QStringLiteral("destination"));
    // Table names come from the database, so the label must not interpret markup in them.
    destination_->setTextFormat(Qt::PlainText);
    layout->addWidget(destination_);
}

QComboBox* ImportView::buildPicker(QVBoxLayout* layout, const QString& label) {
    auto* row = new QHBoxLayout();
    row->setSpacing(8);
    row->addWidget(new QLabel(label, this));
    auto* box = new QComboBox(this);
    box->setAccessibleName(label);
    row->addWidget(box);
    row->addStretch();
    layout->addLayout(row);
    return box;
}

void ImportView::buildReadOptions(QVBoxLayout* layout) {
    header_ = new QCheckBox(QStringLiteral("Header row"), this);
    header_->setObjectName(QStringLiteral("headerRow"));
    // Takes the default from options_, and does so before connecting, so that showing the default
    // does not count as a change by the user.
    header_->setChecked(options_.header);
    connect(header_, &QCheckBox::toggled, this, [this](bool on) {
        options_.header = on;
        reloadPreview();
    });
    layout->addWidget(header_);

    delimiter_ = buildPicker(layout, QStringLiteral("Delimiter"));
    delimiter_->setObjectName(QStringLiteral("delimiter"));
    for (const DelimiterRow& row : delimiters)
        delimiter_->addItem(row.title.toString());
    // A row's position in the picker is its index in `delimiters`: index 1 reads with byte 9, the
    // tab. An index outside the table, such as -1 for no selection, falls back to the comma, 44.
    connect(delimiter_, &QComboBox::currentIndexChanged, this, [this](int index) {
        options_.delimiter = index >= 0 && index < static_cast<int>(delimiters.size())
                                 ? delimiters[static_cast<std::size_t>(index)].byte
                                 : std::uint8_t(44);
        reloadPreview();
    });
    encoding_ = buildPicker(layout, QStringLiteral("Encoding"));
    encoding_->setObjectName(QStringLiteral("encoding"));
    for (const CSVEncodingRow& row : csvEncodings)
        encoding_->addItem(row.title.toString());
    connect(encoding_, &QComboBox::currentIndexChanged, this, [this](int index) {
        // Unlike the delimiter, an index outside the table keeps the encoding chosen before.
        if (index >= 0 && index < static_cast<int>(csvEncodings.size()))
            options_.encoding = csvEncodings[static_cast<std::size_t>(index)].encoding;
        reloadPreview();
    });
}

void ImportView::buildPreview(QVBoxLayout* layout) {
    previewText_ = new QPlainTextEdit(this);
    previewText_->setObjectName(QStringLiteral("preview"));
    previewText_->setReadOnly(true);
    // Without wrapping, each record line stays on one line and the tab-separated fields remain
    // readable; long lines scroll.
    previewText_->setLineWrapMode(QPlainTextEdit::NoWrap);
    previewText_->setFixedHeight(130);
    previewText_->setAccessibleName(QStringLiteral("Preview"));
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    // Sized from the application's default font, not the fixed font's own size: 12 points give
    // 10.2.
    mono.setPointSizeF(QFont().pointSizeF() * 0.85);
    previewText_->setFont(mono);
    layout->addWidget(previewText_);

    errorLabel_ = new QLabel(this);
    errorLabel_->setObjectName(QStringLiteral("previewError"));
    // The message can quote text from outside the program, so it is shown literally.
    errorLabel_->setTextFormat(Qt::PlainText);
    errorLabel_->setWordWrap(true);
    markAsError(errorLabel_);
    errorLabel_->hide();
    layout->addWidget(errorLabel_);

    QLabel* note = captionLabel(this, true, QStringLiteral("Blank CSV fields import as empty strings. Omitted columns use database "
                                               "defaults. New tables infer numeric types conservatively. Cancellation "
                                               "rolls back the import."));
    note->setObjectName(QStringLiteral("note"));
    layout->addWidget(note);
}

QHBoxLayout* ImportView::buildButtons() {
    auto* buttons = new QHBoxLayout();
    buttons->addStretch();
    auto* cancel = new QPushButton(QStringLiteral("Cancel"), this);
    cancel->setAutoDefault(false);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    buttons->addWidget(cancel);
    import_ = new QPushButton(QStringLiteral("Import"), this);
    import_->setObjectName(QStringLiteral("import"));
    // Enter presses Import, as the other buttons have auto-default turned off. While Import is
    // disabled, Enter does nothing through it.
    import_->setDefault(true);
    connect(import_, &QPushButton::clicked, this, &ImportView::startImport);
    buttons->addWidget(import_);
    return buttons;
}

ImportView::~ImportView() = default;

void ImportView::chooseFile() {
    // The panel opens without blocking and deletes itself on closing. Cancelling it emits no
    // fileSelected, so an earlier choice stays.
    auto* panel = new QFileDialog(this);
    panel->setAttribute(Qt::WA_DeleteOnClose);
    panel->setFileMode(QFileDialog::ExistingFile);
    connect(panel, &QFileDialog::fileSelected, this, &ImportView::setSource);
    panel->open();
}

void ImportView::setSource(const QString& path) {
    if (path.isEmpty())
        return;
    url_ = path;
    // A button treats an ampersand in its text as a shortcut mark, so the file name goes through
    // withoutMnemonic first.
    choose_->setText(withoutMnemonic(QFileInfo(path).fileName()));
    reloadPreview();
    // Runs at once and again when the preview ends. After a failed preview error_ is still set
    // here, so Import stays disabled until a newer preview succeeds.
    updateState();
}

// MARK: Preview

void ImportView::reloadPreview() {
    if (!url_)
        return;
    // A newer reload always wins over an older one that finishes later.
    const std::uint64_t generation = ++generation_;
    // The path and options are handed over as copies, so later edits in the sheet do not change a
    // preview that is already running.
    previewTask(CancellationToken(), generation, *url_, options_);
}

// Reads the file through the model's worker and keeps the result only if no newer reload has
// started. All parameters are taken by value because the coroutine outlives the call that started
// it, and references to the caller's data could dangle after the first suspension.
GuiTask ImportView::previewTask(CancellationToken token, std::uint64_t generation, QString source,
                                CSVOptions options) {
    Q_UNUSED(token);
    try {
        QList<QStringList> records = co_await on(this, model_.worker().preview(std::move(source), options));
        // Two quick option changes start generations 1 and 2. When 1 finishes, generation_ is
        // already 2 and its records are dropped, whichever of the two finishes first.
        if (generation != generation_)
            co_return;
        preview_ = std::move(records);
        // Clearing the error is what allows updateState to enable Import again.
        error_.reset();
    } catch (...) {
        // The check is repeated for failures, so an outdated error cannot cover the result of a
        // newer preview.
        if (generation != generation_)
            co_return;
        // The previous preview stays beside the failure.
        error_ = failureSentence(std::current_exception());
    }
    // Success and failure both arrive here; only outdated results leave earlier.
    showPreview();
    updateState();
}

void ImportView::showPreview() {
    // The parsed records are joined with tabs whatever delimiter the file uses, so the text shows
    // how the fields were split and not the raw file.
    previewText_->setPlainText(SpreadsheetCodec::encode(preview_, QLatin1Char('\t')));
    errorLabel_->setText(error_.value_or(QString()));
    errorLabel_->setVisible(error_.has_value());
}

// MARK: State

void ImportView::updateState() {
    const bool create = create_->isChecked();
    // Can be null, in which case only the new-table path can enable Import.
    TransferWorkspace* window = model_.window();
    name_->setVisible(create);
    destination_->setVisible(!create);
    const std::optional<QString> selected = window ? window->selected() : std::nullopt;
    destination_->setText(selected ? QStringLiteral("Destination: ") + isolatedName(*selected)
                                   : QStringLiteral("Select a table first"));
    // A new table needs a non-empty name, and an existing one needs a loaded schema that is
    // editable. With a file chosen, no preview error and the default name "imported", ticking the
    // box is enough to enable Import.
    bool destinationReady = false;
    if (create)
        destinationReady = !name_->text().isEmpty();
    else if (window && window->schema())
        destinationReady = window->schema()->editable();
    import_->setEnabled(url_ && !error_ && destinationReady);
}

void ImportView::startImport() {
    // The enabled state stands for all the conditions in updateState, so they are not repeated
    // here; the separate url_ test protects the dereference below.
    if (!url_ || !import_->isEnabled())
        return;
    const bool create = create_->isChecked();
    TransferWorkspace* window = model_.window();
    const QString table = create ? name_->text() : (window && window->selected() ? *window->selected() : QString());
    // The model receives the choices before the sheet closes. From then on, progress and failure
    // are reported by the model, not by this sheet.
    model_.importCSV(*url_, table, create, options_);
    accept();
}

} // namespace orvik
