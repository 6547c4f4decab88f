/*
 * Keeps a window's features and sheet descriptions in registration order; the sheet helpers funnel
 * into addSheet(), with a feature's flag wrapped as three callbacks.
 */
#include "Orvik/Kit/WindowFeatureList.h"

namespace orvik {

SheetFlag SheetFlag::of(WindowFeature& feature) {
    // The callbacks hold the feature by reference, so it must outlive every copy of the flag.
    return {[&feature] { return feature.shown(); }, [&feature](bool value) { feature.setShown(value); },
            [&feature](QObject* receiver, std::function<void()> slot) {
                return QObject::connect(&feature, &WindowFeature::shownChanged, receiver, std::move(slot));
            }};
}

WindowFeatureList::~WindowFeatureList() {
    // The plain pointers go first, so none dangles while features are destroyed; popping from the
    // back then fixes the order, which the vector's own destructor does not promise.
    features_.clear();
    while (!kept_.empty())
        kept_.pop_back();
}

void WindowFeatureList::add(WindowFeature& feature) {
    if (!features_.contains(&feature))
        features_.append(&feature);
}

void WindowFeatureList::addSheet(WindowSheet sheet) { sheets_.push_back(std::move(sheet)); }

void WindowFeatureList::addFeatureSheet(WindowFeature& feature, std::function<QDialog*(QWidget* parent)> make,
                                        std::function<void()> dismissed, SheetPlace place) {
    addSheet({SheetFlag::of(feature), std::move(make), std::move(dismissed), place});
}

void WindowFeatureList::addClosingSheet(WindowFeature& feature, std::function<QDialog*(QWidget* parent)> make,
                                        SheetPlace place) {
    addFeatureSheet(feature, std::move(make), [&feature] { feature.close(); }, place);
}

} // namespace orvik
