/*
 * Writes values straight into a job model and then emits its change signal, so whatever listens to
 * the model redraws as if a job had got that far. Each setter touches its own part of the model
 * and leaves the rest as it was, so leftovers from earlier calls stay until overwritten. Setters
 * return the probe for chaining, and a chain announces after each link, not once at the end.
 */
#pragma once

#include "Orvik/Plugins/Jobs/JobModel.h"

#include <QMap>
#include <QString>

#include <cstdint>
#include <optional>
#include <utility>

namespace orvik {

// Puts a job model into the states the panel shows, without running anything.
class PluginJobModelProbe {
public:
    explicit PluginJobModelProbe(PluginJobModel& model) : model_(model) {}

    PluginJobModelProbe& state(PluginJobState value) {
        model_.setState(value);
        return announce();
    }
    // The current state announced once more, as a model that set it twice would.
    PluginJobModelProbe& repeat() {
        Q_EMIT model_.stateChanged();
        return announce();
    }
    // Replaces both maps, so leaving out `drafts` clears any number drafts set before.
    PluginJobModelProbe& fields(PluginInspectorValues values, QMap<QString, QString> drafts = {}) {
        model_.fields_ = std::move(values);
        model_.numberDrafts_ = std::move(drafts);
        return announce();
    }
    PluginJobModelProbe& progress(std::int64_t completed, std::int64_t total) {
        model_.progress_ = PluginJobEvent{QStringLiteral("progress"), completed, total, std::nullopt, std::nullopt};
        return announce();
    }
    // Appends where the other setters overwrite: two calls leave two log entries, in call order.
    PluginJobModelProbe& log(std::optional<QString> level, std::optional<QString> message) {
        model_.logs_.append(
            PluginJobEvent{QStringLiteral("log"), std::nullopt, std::nullopt, std::move(level), std::move(message)});
        return announce();
    }
    PluginJobModelProbe& result(PluginJobResult value) {
        model_.result_ = std::move(value);
        return announce();
    }
    PluginJobModelProbe& error(QString text) {
        model_.error_ = std::move(text);
        return announce();
    }
    PluginJobModelProbe& plan(std::optional<PluginJobPlan> value) {
        model_.plan_ = std::move(value);
        return announce();
    }
    // Only the row count is filled in; the commit's other member is null.
    PluginJobModelProbe& committed(std::int64_t rows) {
        model_.committed_ = PluginJobCommit{rows, nullptr};
        return announce();
    }
    PluginJobModelProbe& snapshot(std::optional<SnapshotProgress> value) {
        model_.snapshotProgress_ = value;
        return announce();
    }
    PluginJobModelProbe& cancelling(bool value) {
        model_.cancelling_ = value;
        return announce();
    }
    PluginJobModelProbe& staged(std::optional<std::int64_t> rows) {
        model_.stagedRows_ = rows;
        return announce();
    }
    PluginJobModelProbe& saved(std::optional<std::int64_t> rows) {
        model_.savedRows_ = rows;
        return announce();
    }

private:
    PluginJobModelProbe& announce() {
        Q_EMIT model_.changed();
        return *this;
    }

    // Held by reference, so the model must outlive the probe.
    PluginJobModel& model_;
};

} // namespace orvik
