/*
 * Records which history pages were asked for without loading them; load appends each bound,
 * repeats included, and close leaves that list and the source untouched.
 */
#include "Orvik/Plugins/PluginHistoryModel.h"

#include "OrvikCore/Plugins/Manager/PluginManager.h"

#include <utility>

namespace orvik {

PluginHistoryModel::PluginHistoryModel(std::shared_ptr<PluginManager> manager, QObject* parent)
    : WindowFeature(parent), manager_(std::move(manager)) {}

PluginHistoryModel::~PluginHistoryModel() = default;

void PluginHistoryModel::load(std::optional<std::int64_t> before) {
    requestedPages_.append(before);
}

void PluginHistoryModel::close() {
    // Nothing is loaded or shown yet.
}

} // namespace orvik
