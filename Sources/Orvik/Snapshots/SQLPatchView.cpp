/*
 * Shows the text of one SQL patch in a window-modal sheet and writes it to a new file on request.
 * The constructor copies the patch and builds the layout once; that one copy feeds both the text
 * pane and the saved file. The save button opens a file panel, the panel's choice goes to saveTo,
 * and saveTo puts its outcome on the status line. Writing happens synchronously on the calling
 * thread, and the SQL is never executed here.
 */
#include "Orvik/Snapshots/SQLPatchView.h"

#include "Orvik/Kit/SheetText.h"
#include "OrvikCore/Foundation/Sentences.h"
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace orvik {

namespace {

} // namespace

SQLPatchView::SQLPatchView(const SQLPatch& patch, QWidget* parent) : QDialog(parent), patch_(patch) {
    setObjectName(QStringLiteral("sqlPatchSheet"));
    setWindowModality(Qt::WindowModal);
    setWindowTitle(QStringLiteral("SQL Patch"));
    setFixedWidth(780);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(12);

    title_ = new QLabel(QStringLiteral("SQL Patch · ") + patchDirectionText(patch_.direction), this);
    title_->setFont(titleFont(title_->font()));
    layout->addWidget(title_);

    count_ = new QLabel(QString::number(patch_.rowCount) +
                            QStringLiteral(" selected row changes. Export only; Orvik will not run this patch. Test "
                                           "against a disposable database copy using a dedicated connection and stop "
                                           "on any SQL error."),
                        this);
    count_->setWordWrap(true);
    layout->addWidget(count_);

    text_ = new QPlainTextEdit(this);
    text_->setObjectName(QStringLiteral("patchText"));
    text_->setReadOnly(true);
    // Must follow setReadOnly, which resets these flags; keyboard selection is added so the patch
    // can be selected and copied without a mouse.
    text_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    text_->setLineWrapMode(QPlainTextEdit::NoWrap);
    text_->setFont(captionFont(QFontDatabase::systemFont(QFontDatabase::FixedFont)));
    text_->setFixedHeight(350);
    text_->setPlainText(patch_.sql);
    layout->addWidget(text_);

    status_ = new QLabel(this);
    // A failure quotes the file system's reason.
    status_->setTextFormat(Qt::PlainText);
    status_->setFont(captionFont(status_->font()));
    status_->setWordWrap(true);
    status_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(status_);

    auto* row = new QHBoxLayout();
    close_ = new QPushButton(QStringLiteral("Close"), this);
    // Buttons in a QDialog are auto-default unless told otherwise; with both switched off, Return
    // does not close the sheet or start a save.
    close_->setAutoDefault(false);
    connect(close_, &QPushButton::clicked, this, &QDialog::reject);
    row->addWidget(close_);
    row->addStretch();
    save_ = new QPushButton(QStringLiteral("Save New SQL File…"), this);
    save_->setAutoDefault(false);
    connect(save_, &QPushButton::clicked, this, &SQLPatchView::save);
    row->addWidget(save_);
    layout->addLayout(row);
}

SQLPatchView::~SQLPatchView() = default;

QString SQLPatchView::status() const { return status_->text(); }

QFileDialog* SQLPatchView::savePanel() const { return savePanel_.data(); }

void SQLPatchView::save() {
    // The pointer is non-null while a panel exists, so a second request raises that panel instead
    // of stacking another.
    if (savePanel_) {
        savePanel_->raise();
        return;
    }
    auto* panel = new QFileDialog(this);
    panel->setObjectName(QStringLiteral("savePanel"));
    panel->setAcceptMode(QFileDialog::AcceptSave);
    panel->setFileMode(QFileDialog::AnyFile);
    panel->setOption(QFileDialog::DontUseNativeDialog);
    // The file is created exclusively; an existing one is refused by the save itself.
    panel->setOption(QFileDialog::DontConfirmOverwrite);
    panel->selectFile(QStringLiteral("orvik-patch.sql"));
    panel->setWindowModality(Qt::WindowModal);
    connect(panel, &QFileDialog::fileSelected, this, [this](const QString& file) {
        if (!file.isEmpty())
            saveTo(file);
    });
    // Runs whether the panel was accepted or cancelled; once it is deleted, the QPointer turns
    // null by itself and the next save builds a fresh panel.
    connect(panel, &QFileDialog::finished, panel, &QObject::deleteLater);
    savePanel_ = panel;
    // Returns at once; the chosen path arrives later through fileSelected.
    panel->open();
}

void SQLPatchView::saveTo(const QString& path) {
    if (path.isEmpty())
        return;
    // Only the part after the last dot counts: "a.SQL" passes, while "a.sql.txt" has the suffix
    // "txt" and is refused before any file is touched.
    if (QFileInfo(path).suffix().toLower() != QStringLiteral("sql")) {
        status_->setText(QStringLiteral("Choose a new .sql file."));
        return;
    }
    // Encoded up front so that the write can be checked against a byte count, which differs from
    // the character count: "é" is one character but two bytes.
    const QByteArray bytes = patch_.sql.toUtf8();
    QFile file(path);
    const auto failed = [this](const QString& reason) {
        status_->setText(sentenceWithMessage(QStringLiteral("Could not save"), reason) +
                         QStringLiteral(" Choose a new file; existing files are never replaced."));
    };
    // NewOnly: an existing file (or a link to one) is refused, never truncated.
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
        failed(file.errorString());
        return;
    }
    // From here on the file is ours: a write that fails part way leaves nothing behind.
    const bool written = file.write(bytes) == bytes.size() && file.flush();
    // Kept before close(), which can reset the error state and lose the reason for a failed write
    // or flush.
    const QString writeError = file.errorString();
    file.close();
    // Closing can fail too, so success needs the full write, the flush and a close without error.
    if (!written || file.error() != QFileDevice::NoError) {
        // The reason is read before remove(), which could change it. Removal is reached only after
        // the exclusive open succeeded, so it deletes the file created here and not an earlier
        // one.
        failed(written ? file.errorString() : writeError);
        file.remove();
        return;
    }
    status_->setText(QStringLiteral("Patch saved. Snapshot and source databases were not modified."));
}

} // namespace orvik
