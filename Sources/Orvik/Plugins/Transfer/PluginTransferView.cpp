/*
 * Builds the frame that the import and export sheets share and ties it to their model. The
 * constructor makes the column and its title, the derived sheet adds its content, and addFoot
 * closes the column with the busy row, the state lines and the buttons. From then on each change
 * of the shared state calls the derived refresh, which uses showState for the foot.
 */
#include "Orvik/Plugins/Transfer/PluginTransferView.h"

#include "Orvik/Kit/PluginText.h"
#include "Orvik/Kit/SheetText.h"
#include "Orvik/Plugins/Transfer/PluginTransferModel.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace orvik {

PluginTransferView::PluginTransferView(PluginTransferModel& model, const QString& kind, QWidget* parent)
    : QDialog(parent), transfer_(model), kind_(kind) {
    setObjectName(QStringLiteral("plugin") + kind + QStringLiteral("Sheet"));
    setWindowTitle(kind);
    setWindowModality(Qt::WindowModal);
    setFixedWidth(700);

    column_ = new QVBoxLayout(this);
    column_->setContentsMargins(20, 20, 20, 20);
    column_->setSpacing(12);

    title_ = new QLabel(this);
    title_->setObjectName(kind.toLower() + QStringLiteral("Title"));
    title_->setFont(titleFont(title_->font()));
    title_->setWordWrap(true);
    limitLines(title_, 2);
    column_->addWidget(title_);
}

// Call it once, after the content is in the column and before the first showState: the busy row
// and the two lines are null until then.
QPushButton* PluginTransferView::addFoot(const QString& text, const QString& name) {
    const QString kind = kind_.toLower();
    auto* cancel = new QPushButton();
    cancel->setObjectName(QStringLiteral("cancel") + kind_);
    busyRow_ = busyRow(this, cancel);
    column_->addWidget(busyRow_);

    status_ = new QLabel(this);
    status_->setObjectName(kind + QStringLiteral("Status"));
    status_->setWordWrap(true);
    column_->addWidget(status_);
    error_ = sheetErrorLine(this);
    error_->setObjectName(kind + QStringLiteral("Error"));
    column_->addWidget(error_);

    auto* bottom = new QHBoxLayout();
    auto* done = new QPushButton(QStringLiteral("Done"), this);
    done->setObjectName(QStringLiteral("done") + kind_);
    // Keeps Enter with the sheet's own button, even while "Done" has the focus.
    done->setAutoDefault(false);
    bottom->addWidget(done);
    bottom->addStretch();
    auto* action = new QPushButton(text, this);
    action->setObjectName(name);
    action->setDefault(true);
    bottom->addWidget(action);
    column_->addLayout(bottom);

    // cancel is virtual, so the click reaches the import's or export's own version.
    connect(cancel, &QPushButton::clicked, &transfer_, &PluginTransferModel::cancel);
    // Escape rejects the sheet as "Done" does; the window's dismissal closes the model (an import's
    // hands its write flag on first).
    connect(done, &QPushButton::clicked, this, [this] {
        transfer_.close();
        reject();
    });
    // The five signals have the same signature, which lets one loop connect them. A model that
    // changes three of these values at once causes three refreshes. A preview's signal is not
    // among them: the derived sheet connects it.
    for (auto signal : {&PluginTransferModel::busyChanged, &PluginTransferModel::statusChanged,
                        &PluginTransferModel::errorChanged, &PluginTransferModel::tableChanged,
                        &PluginTransferModel::nativeFormatChanged})
        connect(&transfer_, signal, this, &PluginTransferView::refresh);
    return action;
}

// The status line hides when its text is empty, the error line only when there is no error at all.
void PluginTransferView::showState() {
    busyRow_->setVisible(transfer_.busy());
    status_->setText(transfer_.status());
    status_->setVisible(!transfer_.status().isEmpty());
    const std::optional<QString>& error = transfer_.error();
    setPlainLabel(error_, error.value_or(QString()));
    error_->setVisible(error.has_value());
}

} // namespace orvik
