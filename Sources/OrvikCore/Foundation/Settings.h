#pragma once

#include <QSettings>
#include <QString>
#include <QVariant>

#include <memory>

namespace orvik {

// The application's settings (organisation and application "Orvik"). Every read and write of a
// setting goes through here; keys are spelled where they are used, exactly as stored.
class Settings {
public:
    static QVariant value(const QString& key, const QVariant& fallback = {});
    static void setValue(const QString& key, const QVariant& value);
    static void remove(const QString& key);
    // The store itself, for a holder that keeps it open (the memory-use indicator): the one file
    // "Orvik/Orvik.conf" in the user's configuration folder (or its replacement, below).
    static std::unique_ptr<QSettings> store();

    // The settings file holds recent file paths and query history: make it readable by its owner
    // only. Runs before anything opens the file. Creates an empty file with mode 0600 when there is
    // none (QSettings keeps the mode of the file it rewrites) and narrows an existing one. A
    // settings file that is not a regular file of the user (a symbolic link, a FIFO, a device,
    // another user's file), or one whose lock file is not a regular file, is never opened,
    // narrowed or rewritten: the program then starts with its defaults, kept in a private file of
    // its temporary folder, and `refusal()` says so. Returns the path of the settings file in use.
    static QString makePrivate();
    // Why the settings file was left alone, once `makePrivate` refused it; empty otherwise.
    static QString refusal();
};

} // namespace orvik
