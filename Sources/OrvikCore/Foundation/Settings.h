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
    // The store itself, for a holder that keeps it open (the memory-use indicator).
    static std::unique_ptr<QSettings> store();

    // The settings file holds recent file paths and query history: make it readable by its owner
    // only. Creates an empty file with mode 0600 when there is none (QSettings keeps the mode of
    // the file it rewrites) and narrows an existing one. Returns the settings file's path.
    static QString makePrivate();
};

} // namespace orvik
