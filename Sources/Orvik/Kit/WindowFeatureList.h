#pragma once

#include "Orvik/Kit/WindowServices.h"
#include "OrvikCore/Document/WindowFeature.h"

#include <QList>
#include <QMetaObject>
#include <QObject>

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

class QDialog;
class QWidget;

namespace orvik {

// Where a sheet stands: over the window; as the command palette's sheet; or over the palette's
// sheet while it is up (the palette waits behind it), else over the window.
enum class SheetPlace : std::uint8_t { window, palette, overPalette };

// The flag that shows a sheet: its value, its setter and its change notification.
struct SheetFlag {
    std::function<bool()> shown;
    std::function<void(bool)> setShown;
    std::function<QMetaObject::Connection(QObject* receiver, std::function<void()> slot)> onChanged;

    // The feature's own flag (WindowFeature::shown).
    static SheetFlag of(WindowFeature& feature);
    // A flag the window model publishes itself, with its change signal.
    template <class Owner>
    static SheetFlag of(Owner& owner, bool (Owner::*shown)() const, void (Owner::*setShown)(bool),
                        void (Owner::*changed)()) {
        return {[&owner, shown] { return (owner.*shown)(); }, [&owner, setShown](bool value) { (owner.*setShown)(value); },
                [&owner, changed](QObject* receiver, std::function<void()> slot) {
                    return QObject::connect(&owner, changed, receiver, std::move(slot));
                }};
    }
};

// One sheet of a window: while its flag is set the window shows the dialog `make` builds over the
// parent it is given; when the sheet goes, `dismissed` runs (when given).
struct WindowSheet {
    SheetFlag flag;
    std::function<QDialog*(QWidget* parent)> make;
    std::function<void()> dismissed;
    SheetPlace place = SheetPlace::window;
};

// The features of one window, in the order they were registered (the order they hear of the file),
// and their sheets, in the order they were added. A feature made through the list is kept by it
// and destroyed with it, the last made first. Each feature folder has one registration function
// that makes its model here and adds its sheet; the window view makes one sheet slot per entry.
class WindowFeatureList {
public:
    WindowFeatureList() = default;
    ~WindowFeatureList();
    WindowFeatureList(const WindowFeatureList&) = delete;
    WindowFeatureList& operator=(const WindowFeatureList&) = delete;

    // Makes a feature the list keeps and registers it.
    template <class Feature, class... Arguments>
    Feature& make(Arguments&&... arguments) {
        auto feature = std::make_unique<Feature>(std::forward<Arguments>(arguments)...);
        Feature& made = *feature;
        kept_.push_back(std::move(feature));
        add(made);
        return made;
    }
    // Registers a feature kept elsewhere (once; a second registration changes nothing).
    void add(WindowFeature& feature);
    void addSheet(WindowSheet sheet);
    // A sheet shown while the feature's own flag is set.
    void addFeatureSheet(WindowFeature& feature, std::function<QDialog*(QWidget* parent)> make,
                         std::function<void()> dismissed, SheetPlace place = SheetPlace::window);
    // A sheet shown while the feature's own flag is set, whose going closes the feature.
    void addClosingSheet(WindowFeature& feature, std::function<QDialog*(QWidget* parent)> make,
                         SheetPlace place = SheetPlace::window);

    const QList<WindowFeature*>& features() const { return features_; }
    const std::vector<WindowSheet>& sheets() const { return sheets_; }

private:
    std::vector<std::unique_ptr<WindowFeature>> kept_;
    QList<WindowFeature*> features_;
    std::vector<WindowSheet> sheets_;
};

} // namespace orvik
