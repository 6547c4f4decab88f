#pragma once

#include <QSet>
#include <QString>
#include <QStringList>

#include <optional>

namespace orvik {

// Texts that users and plugins see as the same characters compare equal: two texts are
// canonically equivalent when their NFC forms are equal, whether an accented letter is written
// precomposed or as a letter followed by its combining mark. Used only where plugin-declared
// names and values must be unique or must match one another.

// The NFC form of `text`, the key under which equivalent texts meet.
QString canonicalForm(const QString& text);

// True when `a` and `b` are canonically equivalent.
bool canonicallyEqual(const QString& a, const QString& b);

// The canonical forms of `texts`, or nothing when two of them are canonically equivalent.
std::optional<QSet<QString>> distinctCanonicalForms(const QStringList& texts);

} // namespace orvik
