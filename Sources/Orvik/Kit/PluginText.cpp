#include "Orvik/Kit/PluginText.h"

#include <QAbstractButton>
#include <QAction>
#include <QLabel>
#include <QWidget>

namespace orvik {

QString withoutMnemonic(const QString& text) {
    QString doubled = text;
    doubled.replace(u'&', QStringLiteral("&&"));
    return doubled;
}

QString plainToolTip(const QString& text) {
    if (text.isEmpty())
        return text;
    // Qt::convertFromPlainText keeps line breaks and escapes every markup character.
    return Qt::convertFromPlainText(text, Qt::WhiteSpaceNormal);
}

void setPlainLabel(QLabel* label, const QString& text) {
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
}

void setPlainButtonText(QAbstractButton* button, const QString& text) { button->setText(withoutMnemonic(text)); }

void setPlainActionText(QAction* action, const QString& text) { action->setText(withoutMnemonic(text)); }

void setPlainToolTip(QWidget* widget, const QString& text) { widget->setToolTip(plainToolTip(text)); }

QMessageBox* plainMessageBox(QWidget* parent, QMessageBox::Icon icon, const QString& headline, const QString& body,
                             QMessageBox::StandardButtons buttons) {
    auto* box = new QMessageBox(icon, QString(), QString(), buttons, parent);
    box->setTextFormat(Qt::PlainText);
    box->setText(headline);
    box->setInformativeText(body);
    // The body's label is made when the text is set; it takes no format of its own otherwise.
    if (auto* bodyLabel = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel")))
        bodyLabel->setTextFormat(Qt::PlainText);
    box->setAttribute(Qt::WA_DeleteOnClose);
    return box;
}

} // namespace orvik
