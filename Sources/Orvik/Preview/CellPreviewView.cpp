/*
 * Shows one cell value in a modal sheet and keeps every visible part in step with the model. The
 * constructor builds all widgets once, then connects the model's signals. Those signals and the
 * user's clicks end in refresh, which derives the whole display from the model and the selected
 * name in format_. A finished load or a changed plugin text may first replace that selection. The
 * value area shows one of three pages, text, tree or image, and falls back to text when the
 * selected representation has no nodes or decodable picture. Saving runs as a coroutine on a copy
 * of the preview, taken when the save panel opens.
 */
#include "Orvik/Preview/CellPreviewView.h"

#include "Orvik/Kit/Buttons.h"
#include "Orvik/Kit/Clipboard.h"
#include "Orvik/Kit/PluginText.h"
#include "Orvik/Kit/SheetText.h"
#include "Orvik/Preview/CellPreviewModel.h"
#include "Orvik/Preview/PreviewTreeView.h"
#include "OrvikCore/Database/Failure.h"
#include "OrvikCore/Foundation/Graphemes.h"
#include "OrvikCore/Foundation/Sentences.h"

#include <QButtonGroup>
#include <QFileDialog>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QTextBoundaryFinder>
#include <QToolButton>
#include <QVBoxLayout>

#include <exception>
#include <utility>

namespace orvik {

namespace {

// These names are both the segment labels and the values format_ holds, so comparing them is how
// the selection is dispatched. The header starts format_ with its own "Raw" literal, which must
// stay equal to rawName. One more name can appear at run time: the preview's structuredFormat.
const QString rawName = QStringLiteral("Raw");
const QString hexName = QStringLiteral("Hex");
const QString jsonPrettyName = QStringLiteral("JSON Pretty");
const QString jsonTreeName = QStringLiteral("JSON Tree");
const QString interpretationName = QStringLiteral("Interpretation");
const QString pdfName = QStringLiteral("PDF");
const QString imageName = QStringLiteral("Image");
const QString pluginName = QStringLiteral("Plugin");

// A message that may be a plugin's, isolated from the sentence around it; its own full stop stays
// outside the isolate, where the sentence looks for it.
QString isolatedMessage(const QString& message) {
    // "Bad input." becomes the isolated "Bad input" followed by a plain "."; "Bad input" without a
    // stop is isolated whole and gains none. Just one stop is moved out, so "Wait..." keeps two
    // inside.
    const bool stop = message.endsWith(u'.');
    return isolatedPluginText(stop ? message.chopped(1) : message) + (stop ? QStringLiteral(".") : QString());
}

// A small indeterminate progress indicator beside its label.
QWidget* progressRow(QWidget* parent, const QString& text, bool small) {
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    QProgressBar* indicator = busyIndicator(row);
    // The small variant keeps the size busyIndicator gave it.
    if (!small)
        indicator->setFixedSize(100, 12);
    // The bar itself carries no words, so a screen reader gets the label's text from it.
    indicator->setAccessibleName(text);
    layout->addWidget(indicator);
    auto* label = new QLabel(text, row);
    if (small)
        label->setFont(captionFont(label->font()));
    layout->addWidget(label);
    layout->addStretch();
    return row;
}

} // namespace

// MARK: Image

PreviewImageView::PreviewImageView(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("previewImage"));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
}

void PreviewImageView::setImage(const QImage& picture) {
    // An equal picture needs no repaint. This matters because refresh hands the image over again
    // on every model signal while an image is selected.
    if (image_ == picture)
        return;
    image_ = picture;
    update();
}

void PreviewImageView::paintEvent(QPaintEvent*) {
    // Without a picture or an area there is nothing to scale, and the widget stays blank.
    if (image_.isNull() || width() <= 0 || height() <= 0)
        return;
    // The picture is enlarged as well as shrunk to touch the area on at least one axis. A 400 x
    // 200 image in a 600 x 400 area becomes 600 x 300 and starts at x = 0, y = (400 - 300) / 2 =
    // 50.
    const QSize fitted = image_.size().scaled(size(), Qt::KeepAspectRatio);
    const QRect target(QPoint((width() - fitted.width()) / 2, (height() - fitted.height()) / 2), fitted);
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(target, image_);
}

// MARK: Sheet

CellPreviewView::CellPreviewView(CellPreviewModel& model, QWidget* parent) : QDialog(parent), model_(&model) {
    setObjectName(QStringLiteral("cellPreviewSheet"));
    setWindowModality(Qt::WindowModal);
    setFixedSize(660, 500);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(12);
    // All widgets must exist before the first refresh, which uses them without null checks.
    buildHeading(layout);
    buildBlock(layout);
    // Takes the room of a missing preview block, so that Done stays at the bottom.
    layout->addStretch();
    layout->addLayout(buildDoneRow());

    // Output that is already there when the sheet opens is recorded as known. Otherwise a later
    // pluginOutputChanged carrying the same text would count as new and switch the selection to
    // Plugin.
    if (model.pluginOutput())
        pluginText_ = model.pluginOutput()->text;
    connectModel(model);
    refresh();
}

// MARK: Layout

void CellPreviewView::buildHeading(QVBoxLayout* layout) {
    title_ = new QLabel(this);
    title_->setObjectName(QStringLiteral("previewTitle"));
    title_->setTextFormat(Qt::PlainText);
    QFont headline = title_->font();
    headline.setBold(true);
    title_->setFont(headline);
    title_->setWordWrap(true);
    limitLines(title_, 2);
    layout->addWidget(title_);

    busyRow_ = progressRow(this, QStringLiteral("Reading selected cell\u2026"), false);
    layout->addWidget(busyRow_);

    error_ = captionLabel(this, true);
    // The error is read as body text, so it takes the dialog's font in place of the caption
    // label's.
    error_->setFont(font());
    error_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    layout->addWidget(error_);
}

void CellPreviewView::buildBlock(QVBoxLayout* layout) {
    block_ = new QWidget(this);
    auto* blockLayout = new QVBoxLayout(block_);
    blockLayout->setContentsMargins(0, 0, 0, 0);
    blockLayout->setSpacing(12);
    // The stretch factor gives the block the spare height while it is visible; inside it, the
    // value stack takes that height in turn.
    layout->addWidget(block_, 1);

    storage_ = captionLabel(block_, false);
    blockLayout->addWidget(storage_);
    partial_ = captionLabel(block_, true);
    blockLayout->addWidget(partial_);
    blockLayout->addWidget(buildPicker());
    buildPluginRows(blockLayout);
    blockLayout->addWidget(buildValueStack(), 1);
    blockLayout->addLayout(buildActions());

    note_ = captionLabel(block_, true);
    note_->setText(QStringLiteral(
        "Read-only inspection. Values are fetched at preview time; identity-less objects use the loaded grid value. "
        "Text display is limited to 65,536 characters. Structured formatting/outline omits XML comments and "
        "normalizes whitespace; it is for inspection only; Save Bytes preserves the fetched bytes."));
    blockLayout->addWidget(note_);
}

QWidget* CellPreviewView::buildPicker() {
    picker_ = new QWidget(block_);
    picker_->setObjectName(QStringLiteral("representationPicker"));
    picker_->setAccessibleName(QStringLiteral("Representation"));
    pickerLayout_ = new QHBoxLayout(picker_);
    pickerLayout_->setContentsMargins(0, 0, 0, 0);
    pickerLayout_->setSpacing(0);
    // The trailing stretch keeps the segments at the left. rebuildPicker inserts its buttons by
    // index, which puts them in front of it.
    pickerLayout_->addStretch();
    pickerGroup_ = new QButtonGroup(picker_);
    pickerGroup_->setExclusive(true);
    // A button's id is its index in offered_. idClicked comes from clicks and not from setChecked,
    // so the checking done by rebuildPicker does not lead back into setFormat.
    connect(pickerGroup_, &QButtonGroup::idClicked, this, [this](int id) {
        if (id >= 0 && id < offered_.size())
            setFormat(offered_.at(id));
    });
    return picker_;
}

void CellPreviewView::buildPluginRows(QVBoxLayout* blockLayout) {
    pluginMenuButton_ = menuButton(QStringLiteral("Plugin Preview"), block_);
    // The menu starts without entries from here; rebuildPluginMenu fills it and hides the button
    // while no previewer matches.
    pluginMenu_ = pluginMenuButton_->menu();
    blockLayout->addWidget(pluginMenuButton_, 0, Qt::AlignLeft);

    pluginBusyRow_ = progressRow(block_, QStringLiteral("Preparing plugin preview\u2026"), true);
    blockLayout->addWidget(pluginBusyRow_);
    pluginError_ = captionLabel(block_, true);
    limitLines(pluginError_, 3);
    blockLayout->addWidget(pluginError_);
    pluginTitle_ = captionLabel(block_, false);
    QFont boldCaption = pluginTitle_->font();
    boldCaption.setBold(true);
    pluginTitle_->setFont(boldCaption);
    blockLayout->addWidget(pluginTitle_);
    pdfSummary_ = captionLabel(block_, true);
    blockLayout->addWidget(pdfSummary_);
}

QStackedWidget* CellPreviewView::buildValueStack() {
    value_ = new QStackedWidget(block_);
    text_ = new QPlainTextEdit(value_);
    text_->setObjectName(QStringLiteral("previewText"));
    text_->setReadOnly(true);
    text_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    // Lines stay as they are in the value and scroll sideways, which keeps hex rows and indented
    // text aligned.
    text_->setLineWrapMode(QPlainTextEdit::NoWrap);
    text_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    text_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    text_->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    value_->addWidget(text_);
    tree_ = new PreviewTreeView(value_);
    value_->addWidget(tree_);
    image_ = new PreviewImageView(value_);
    value_->addWidget(image_);
    return value_;
}

QHBoxLayout* CellPreviewView::buildActions() {
    auto* actions = new QHBoxLayout();
    actions->setSpacing(8);
    copy_ = new QPushButton(QStringLiteral("Copy Displayed Text"), block_);
    // Push buttons in a dialog are auto-default and would take Enter when focused. Turning that
    // off here and for Save leaves Done as the default button.
    copy_->setAutoDefault(false);
    connect(copy_, &QPushButton::clicked, this, &CellPreviewView::copyDisplayed);
    actions->addWidget(copy_);
    save_ = new QPushButton(QStringLiteral("Save Bytes\u2026"), block_);
    save_->setAutoDefault(false);
    connect(save_, &QPushButton::clicked, this, &CellPreviewView::showSavePanel);
    actions->addWidget(save_);
    actions->addStretch();
    return actions;
}

QHBoxLayout* CellPreviewView::buildDoneRow() {
    auto* bottom = new QHBoxLayout();
    bottom->addStretch();
    done_ = new QPushButton(QStringLiteral("Done"), this);
    done_->setDefault(true);
    // accept ends in the overridden done, as Escape does through reject, so both ways out close
    // the model.
    connect(done_, &QPushButton::clicked, this, &QDialog::accept);
    bottom->addWidget(done_);
    return bottom;
}

void CellPreviewView::connectModel(CellPreviewModel& model) {
    // These two signals may change the selected representation before they refresh, so they have
    // their own slots. The remaining signals change only what is shown. Connecting one of the two
    // to refresh as well would just repeat the work.
    connect(&model, &CellPreviewModel::busyChanged, this, &CellPreviewView::loadFinished);
    connect(&model, &CellPreviewModel::pluginOutputChanged, this, &CellPreviewView::pluginOutputChanged);
    for (auto signal : {&CellPreviewModel::titleChanged, &CellPreviewModel::previewChanged,
                        &CellPreviewModel::errorChanged, &CellPreviewModel::previewersChanged,
                        &CellPreviewModel::pluginErrorChanged, &CellPreviewModel::pluginBusyChanged,
                        &CellPreviewModel::pluginCanCopyChanged})
        connect(&model, signal, this, &CellPreviewView::refresh);
}

CellPreviewView::~CellPreviewView() = default;

void CellPreviewView::done(int result) {
    // The model is closed while the sheet still exists, so the changes it signals are still drawn
    // normally. The pointer is null once the model has been destroyed, and then only the dialog
    // closes.
    if (model_)
        model_->close();
    QDialog::done(result);
}

void CellPreviewView::setFormat(const QString& format) {
    // Any name is accepted, even one the picker does not offer. In that case no segment is checked
    // and displayText falls back to its own default for the name.
    if (format_ == format)
        return;
    format_ = format;
    refresh();
}

QAbstractButton* CellPreviewView::representationButton(const QString& name) const {
    // Works because rebuildPicker gives each button its index in offered_ as id. A name that is
    // not offered yields null.
    const auto index = offered_.indexOf(name);
    return index < 0 ? nullptr : pickerGroup_->button(int(index));
}

QWidget* CellPreviewView::valueWidget() const { return value_->currentWidget(); }

// Null when no panel is open, since the guarded pointer clears itself once the panel is deleted;
// the alert below behaves the same.
QFileDialog* CellPreviewView::savePanel() const { return savePanel_.data(); }

QMessageBox* CellPreviewView::saveAlert() const { return saveAlert_.data(); }

// MARK: Choosing the representation

void CellPreviewView::loadFinished() {
    if (!model_)
        return;
    // busyChanged arrives at the start of a load too, and then the selection is left alone. At the
    // end the most specific representation wins: PDF, structured text, image, pretty JSON, then
    // Raw. A value with both a thumbnail and pretty JSON therefore opens as Image, and a load that
    // leaves no preview returns to Raw. The preview is read at this moment, so it has to be
    // published before busy turns false.
    if (!model_->busy()) {
        QString next = rawName;
        if (const std::optional<CellPreview>& preview = model_->preview()) {
            if (preview->pdfSummary)
                next = pdfName;
            else if (preview->structuredFormat)
                next = *preview->structuredFormat;
            else if (preview->thumbnailPNG)
                next = imageName;
            else if (preview->prettyJSON)
                next = jsonPrettyName;
        }
        format_ = next;
    }
    refresh();
}

void CellPreviewView::pluginOutputChanged() {
    if (!model_)
        return;
    std::optional<QString> text;
    if (const std::optional<PluginOutput>& output = model_->pluginOutput())
        text = output->text;
    // Only a change of the text moves the selection: to Plugin for a new text, to Raw when the
    // output is gone, whatever was selected before. If the same text is published again, the
    // user's choice stays and only the refresh follows.
    if (text != pluginText_) {
        pluginText_ = std::move(text);
        format_ = pluginText_ ? pluginName : rawName;
    }
    refresh();
}

// MARK: Display

QString CellPreviewView::capped(const QString& text) {
    // Every user-perceived character takes at least one UTF-16 unit.
    if (text.size() <= displayLimit)
        return text;
    // Past the quick check the text may still be short enough in characters. 35,000 emoji of two
    // units each are 70,000 units, over the limit, yet only 35,000 characters.
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype end = 0;
    for (qsizetype count = 0; count < displayLimit; ++count) {
        end = finder.toNextBoundary();
        // The finder reports -1 once it has passed the end, so the text ran out before the limit
        // and is returned whole.
        if (end < 0)
            return text;
    }
    // The text has exactly the limit: 65,536 two-unit emoji end at 131,072, which is the size, and
    // nothing was cut. Without this check the notice would be added to a complete text.
    if (end >= text.size())
        return text;
    // Cutting at a boundary never splits a surrogate pair or a combining sequence. The notice
    // comes on top of the limit.
    return text.left(end) + QStringLiteral("\nDisplay truncated.");
}

QString CellPreviewView::displayText() const {
    if (!model_ || !model_->preview())
        return {};
    const CellPreview& preview = *model_->preview();
    QString text;
    if (format_ == interpretationName) {
        // The selection can outlive the field it names, for example when a new preview replaces
        // the old one, so an absent field gives an empty text.
        text = preview.interpretation.value_or(QString());
    } else if (preview.structuredFormat && format_ == *preview.structuredFormat) {
        // This name is supplied by the preview, so it is compared with the value itself and not
        // with a constant.
        text = preview.structuredText.value_or(QString());
    } else if (format_ == pdfName) {
        text = preview.pdfSummary.value_or(QString());
    } else if (format_ == pluginName) {
        if (const std::optional<PluginOutput>& output = model_->pluginOutput())
            text = isolatedPluginLines(output->text);
    } else if (format_ == hexName) {
        text = preview.hex;
    } else if (format_ == jsonPrettyName) {
        text = preview.prettyJSON.value_or(QString());
    } else if (format_ == jsonTreeName) {
        text = preview.jsonTree.value_or(QString());
    } else {
        // Besides Raw, this branch serves Image and unknown names. A thumbnail that cannot be
        // decoded thus shows the value's text, or this hint.
        text = preview.text ? *preview.text : QStringLiteral("Not valid UTF-8. Choose Hex to inspect the bytes.");
    }
    return capped(text);
}

const QImage& CellPreviewView::decoded(const QByteArray& png) {
    // One picture is cached because refresh asks again on every signal. A failed decode is cached
    // too, as a null image. The returned reference is to the member, so the next call with other
    // bytes changes what it refers to.
    if (!decodedOnce_ || png != decodedPNG_) {
        decodedPNG_ = png;
        decodedImage_ = QImage::fromData(png, "PNG");
        decodedOnce_ = true;
    }
    return decodedImage_;
}

// MARK: Following the model

void CellPreviewView::refresh() {
    // Runs in full for every signal and must stay cheap and repeatable: the picker, the menu and
    // the text compare with what they last showed before they rebuild anything.
    if (!model_)
        return;
    const CellPreviewModel& model = *model_;
    setWindowTitle(model.title());
    title_->setText(model.title());
    busyRow_->setVisible(model.busy());
    error_->setVisible(model.error().has_value());
    error_->setText(model.error().value_or(QString()));

    const std::optional<CellPreview>& preview = model.preview();
    // Without a preview the whole block disappears. Its storage and size labels then keep their
    // old text unseen until the next preview overwrites them.
    block_->setVisible(preview.has_value());
    if (preview) {
        const QLocale locale;
        // In a US English locale, storage type "text" with 1234567 bytes reads "TEXT · 1,234,567
        // bytes". The total is the stored value's size, while the partial notice counts the bytes
        // actually held.
        storage_->setText(preview->storageType.toUpper() + QStringLiteral(" \u00b7 ") +
                          locale.toString(qlonglong(preview->totalBytes)) + QStringLiteral(" bytes"));
        partial_->setVisible(preview->truncated());
        partial_->setText(QStringLiteral("Partial preview: first ") +
                          locale.toString(qlonglong(preview->bytes.size())) +
                          QStringLiteral(" bytes only. Export the table for the full value."));
        save_->setText(preview->truncated() ? QStringLiteral("Save Preview Bytes\u2026")
                                            : QStringLiteral("Save Bytes\u2026"));
    }

    rebuildPicker();
    rebuildPluginMenu();

    const std::optional<PluginOutput>& output = model.pluginOutput();
    pluginBusyRow_->setVisible(model.pluginBusy());
    pluginError_->setVisible(model.pluginError().has_value());
    if (model.pluginError())
        pluginError_->setText(sentenceWithMessage(QStringLiteral("Plugin preview unavailable"),
                                                  isolatedMessage(*model.pluginError())) +
                              QStringLiteral(" Native preview is still available."));
    // The title is tied to the Plugin selection, so it goes away when the user looks at another
    // representation while the output remains.
    pluginTitle_->setVisible(format_ == pluginName && output.has_value());
    pluginTitle_->setText(output ? isolatedPluginText(output->title) : QString());
    const bool showsSummary = format_ == pdfName && preview && preview->pdfSummary;
    pdfSummary_->setVisible(showsSummary);
    pdfSummary_->setText(showsSummary ? *preview->pdfSummary : QString());

    updateValueArea();
    // Image and PDF offer no copying, even when the PDF page falls back to its summary text.
    // Plugin text needs the model's current permission.
    copy_->setEnabled(format_ != imageName && format_ != pdfName && (format_ != pluginName || model.pluginCanCopy()));
}

void CellPreviewView::rebuildPicker() {
    // Raw and Hex are offered even without a preview, so offered_ has at least two entries after
    // the first refresh. Pretty JSON brings the tree entry with it.
    QStringList offered{rawName, hexName};
    if (const std::optional<CellPreview>& preview = model_->preview()) {
        if (preview->prettyJSON)
            offered << jsonPrettyName << jsonTreeName;
        if (preview->interpretation)
            offered << interpretationName;
        if (preview->structuredFormat)
            offered << *preview->structuredFormat;
        if (preview->pdfSummary)
            offered << pdfName;
        if (preview->thumbnailPNG)
            offered << imageName;
    }
    if (model_->pluginOutput())
        offered << pluginName;

    // The list depends on the model and not on format_. A click that only changes the selection
    // therefore leaves the buttons in place, which matters because refresh runs inside the clicked
    // button's own signal and must not delete it.
    if (offered != offered_) {
        for (QToolButton* button : std::as_const(pickerButtons_)) {
            pickerGroup_->removeButton(button);
            delete button;
        }
        pickerButtons_.clear();
        offered_ = offered;
        for (qsizetype index = 0; index < offered_.size(); ++index) {
            auto* button = new QToolButton(picker_);
            button->setText(offered_.at(index));
            button->setCheckable(true);
            button->setToolButtonStyle(Qt::ToolButtonTextOnly);
            button->setFocusPolicy(Qt::TabFocus);
            // The flags mark the two ends of the row, so the style can treat the outer segments
            // differently.
            button->setStyleSheet(segmentStyleSheet(index == 0, index == offered_.size() - 1));
            // The index serves as id for the click handler and representationButton, and as layout
            // position in front of the stretch. All three rely on the order of offered_.
            pickerGroup_->addButton(button, int(index));
            pickerLayout_->insertWidget(int(index), button);
            pickerButtons_.append(button);
        }
    }

    // A selection the picker does not offer (yet) leaves every segment unchecked.
    const auto selected = offered_.indexOf(format_);
    // An exclusive group refuses to uncheck its checked button, so a state with none checked can
    // be reached only while exclusivity is off. With a format that is not offered, selected is -1
    // and no index matches it.
    pickerGroup_->setExclusive(false);
    for (qsizetype index = 0; index < pickerButtons_.size(); ++index)
        pickerButtons_.at(index)->setChecked(index == selected);
    pickerGroup_->setExclusive(true);
}

void CellPreviewView::rebuildPluginMenu() {
    QList<InstalledPreviewer> previewers;
    // Values the model does not offer to plugins give an empty list, which hides the button.
    if (model_->preview() && model_->canPreviewWithPlugin())
        previewers = model_->matchingPreviewers();
    pluginMenuButton_->setVisible(!previewers.isEmpty());
    pluginMenuButton_->setEnabled(!model_->pluginBusy());
    // Visibility and the busy state are updated before this exit because they can change while the
    // list stays the same. Keeping the actions avoids clearing a menu that may be open.
    if (previewers == menuPreviewers_)
        return;
    menuPreviewers_ = previewers;
    pluginMenu_->clear();
    for (const InstalledPreviewer& previewer : std::as_const(menuPreviewers_)) {
        QAction* action = pluginMenu_->addAction(QString());
        setPlainActionText(action, pluginItemTitle(previewer.previewer.title, previewer.pluginName));
        action->setData(previewer.id());
        // The previewer is captured by value, so the action does not depend on menuPreviewers_,
        // which the next rebuild replaces.
        connect(action, &QAction::triggered, this, [this, previewer] {
            if (model_)
                model_->runPreviewer(previewer);
        });
    }
}

void CellPreviewView::updateValueArea() {
    // Text is the fallback page. A tree needs nodes and an image needs bytes that decode; plugin
    // output without a tree and a PDF without a usable page picture end up here as text.
    QWidget* shown = text_;
    if (const std::optional<CellPreview>& preview = model_->preview()) {
        const std::optional<PluginOutput>& output = model_->pluginOutput();
        if (format_ == jsonTreeName && preview->treeNodes) {
            tree_->setNodes(*preview->treeNodes);
            shown = tree_;
        } else if (format_ == pluginName && output && output->tree) {
            tree_->setNodes(*output->tree);
            shown = tree_;
        } else if (format_ == imageName && preview->thumbnailPNG && !decoded(*preview->thumbnailPNG).isNull()) {
            // decoded has just filled decodedImage_ in the condition above. The format is tested
            // first there, so a picture is decoded only once it is selected.
            image_->setImage(decodedImage_);
            shown = image_;
        } else if (format_ == pdfName && preview->pdfThumbnailPNG && !decoded(*preview->pdfThumbnailPNG).isNull()) {
            image_->setImage(decodedImage_);
            shown = image_;
        }
    }
    if (shown == text_) {
        const QString text = displayText();
        // Setting the text again would reset the scroll position and the selection, so an
        // unrelated signal must not do it when the text is unchanged.
        if (text != shownText_) {
            shownText_ = text;
            text_->setPlainText(text);
        }
    }
    value_->setCurrentWidget(shown);
}

// MARK: Copying and saving

void CellPreviewView::copyDisplayed() {
    if (!model_ || !copy_->isEnabled())
        return;
    // The model copies the full plugin text. displayText would give the capped version with
    // isolation added for display.
    if (format_ == pluginName) {
        model_->copyPluginOutput();
        return;
    }
    // Copies what is displayed: for a text over the limit, that is the capped part including the
    // truncation notice.
    copyPlainText(displayText());
}

void CellPreviewView::showSavePanel() {
    if (!model_ || !model_->preview())
        return;
    // One panel at a time; a second request brings the open one forward.
    if (savePanel_) {
        savePanel_->raise();
        return;
    }
    // A copy, so the bytes written are those shown when the panel opened, even if the model clears
    // or replaces its preview before a file is chosen.
    const CellPreview preview = *model_->preview();
    auto* panel = new QFileDialog(this);
    panel->setObjectName(QStringLiteral("savePanel"));
    panel->setAcceptMode(QFileDialog::AcceptSave);
    panel->setFileMode(QFileDialog::AnyFile);
    // The file is created exclusively; an existing one is refused by the save itself.
    panel->setOption(QFileDialog::DontConfirmOverwrite);
    panel->selectFile(QStringLiteral("cell-preview.bin"));
    panel->setWindowModality(Qt::WindowModal);
    connect(panel, &QFileDialog::fileSelected, this, [this, preview](const QString& file) {
        // Keeping the task lets saving() report it until the coroutine ends.
        if (!file.isEmpty())
            saveTask_ = saveTask(CancellationToken(), preview, file);
    });
    connect(panel, &QFileDialog::finished, panel, &QObject::deleteLater);
    savePanel_ = panel;
    // open returns at once; the result arrives through the signals connected above.
    panel->open();
}

GuiTask CellPreviewView::saveTask(CancellationToken token, CellPreview preview, QString destination) {
    Q_UNUSED(token);
    // The parameters are taken by value because the coroutine outlives the call that started it,
    // and references to the caller's variables would dangle after the first suspension.
    if (!model_)
        co_return;
    // A value whose database is no longer known is saved as if it came from nowhere, so that no
    // destination is refused as a companion of a database.
    const QString source = model_->source().value_or(QStringLiteral("/dev/null"));
    std::exception_ptr failure;
    try {
        co_await on(this, model_->service().save(preview, destination, source));
    } catch (...) {
        failure = std::current_exception();
    }
    // Success and failures classed as silent end here without an alert.
    if (!failure || isSilentFailure(failure))
        co_return;
    auto* alert = new QMessageBox(QMessageBox::Warning, QStringLiteral("Orvik"), QString(), QMessageBox::Ok, this);
    alert->setObjectName(QStringLiteral("saveAlert"));
    // The sentence may quote the chosen file's path.
    alert->setTextFormat(Qt::PlainText);
    alert->setText(failureSentence(failure));
    // Closing the alert deletes it, which also clears saveAlert_.
    alert->setAttribute(Qt::WA_DeleteOnClose);
    alert->setWindowModality(Qt::WindowModal);
    saveAlert_ = alert;
    // open does not wait for the answer, so the task ends while the alert is still on screen.
    alert->open();
}

} // namespace orvik
