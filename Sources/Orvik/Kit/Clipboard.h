#pragma once

#include "OrvikCore/Foundation/GuiTask.h"

#include <QFuture>
#include <QString>

#include <functional>

class QObject;

namespace orvik {

// Puts `text` on the clipboard as plain text, in place of everything it held.
void copyPlainText(const QString& text);

// Copies `text` once `allowed` answers true and `stillCurrent` still holds then; an answer that
// fails copies nothing. `allowed` is asked at the moment of copying (a plugin's permission to have
// its output copied, which it may have lost since the output arrived). Resumes on `context`'s
// thread, and is abandoned when `context` goes first.
GuiTask copyWhenAllowed(CancellationToken token, QObject* context, QFuture<bool> allowed, QString text,
                        std::function<bool()> stillCurrent);

} // namespace orvik
