/*
 * Loads the rows of a record form, holds what the user enters and turns it into a plan for
 * `review_`. `reload` starts `loadTask`, which stores the read and calls `select` to fill values,
 * number texts and NULL marks; `prepare` parses the texts over the values and starts
 * `prepareTask`, which opens the resulting plan. `busy_` keeps the two tasks from overlapping, and
 * `generation_` lets a finished task see that `close` has run since it started. After an attempted
 * save, `reviewClosed` starts the cycle again.
 */
#include "Orvik/Plugins/Jobs/PluginRecordFormModel.h"

#include "OrvikCore/Database/Failure.h"
#include "OrvikCore/Plugins/Manager/PluginManager.h"
#include "OrvikCore/Plugins/Package/PluginNumberDraft.h"

#include <exception>
#include <utility>

namespace orvik {

// `manager_` is declared before `review_`, so it is copied from the parameter before that is moved
// into `review_`; swapping the two members would leave `manager_` empty.
PluginRecordFormModel::PluginRecordFormModel(std::shared_ptr<PluginManager> manager,
                                             std::shared_ptr<SnapshotService> snapshots, QObject* parent)
    : QObject(parent), manager_(manager), review_(std::move(manager), std::move(snapshots)) {}

PluginRecordFormModel::~PluginRecordFormModel() {
    task_.cancel();
    // A kept read is of no use to anyone once its form is gone.
    if (records_)
        manager_->discardRecordForm(records_->id);
}

// MARK: Published state

void PluginRecordFormModel::setBusy(bool value) {
    // An unchanged value emits nothing, so callers can set it without checking first.
    if (busy_ == value)
        return;
    busy_ = value;
    Q_EMIT busyChanged();
    Q_EMIT changed();
}

void PluginRecordFormModel::setReviewShown(bool value) {
    if (reviewShown_ == value)
        return;
    reviewShown_ = value;
    Q_EMIT reviewShownChanged();
    Q_EMIT changed();
}

void PluginRecordFormModel::setError(std::optional<QString> value) {
    if (error_ == value)
        return;
    error_ = std::move(value);
    Q_EMIT changed();
}

// MARK: Loading

void PluginRecordFormModel::discard() {
    // Only dropping a read announces a change here; the review is closed even when no rows are
    // held.
    if (records_) {
        // Not awaited: the manager forgets the read whenever it comes to it.
        manager_->discardRecordForm(records_->id);
        records_.reset();
        Q_EMIT changed();
    }
    review_.close();
    setReviewShown(false);
}

void PluginRecordFormModel::close() {
    // Raised before anything else, so that a task still under way no longer matches when it
    // resumes.
    ++generation_;
    task_.cancel();
    task_ = GuiTask();
    discard();
    request_.reset();
    values_.clear();
    numberDrafts_.clear();
    nulls_.clear();
    selected_ = -1;
    // Must be done here: a task from an older generation leaves `busy_` as it finds it.
    setBusy(false);
    error_.reset();
    Q_EMIT changed();
}

void PluginRecordFormModel::reload() {
    if (!request_ || busy_)
        return;
    // The old rows go before the new load starts, so a failed load leaves no records, just the
    // error.
    discard();
    setBusy(true);
    setError(std::nullopt);
    // The task takes its own copy of the request; a later `setRequest` affects the next load only.
    task_ = loadTask(CancellationToken(), generation_, *request_);
}

GuiTask PluginRecordFormModel::loadTask(CancellationToken token, std::int64_t generation, Request request) {
    std::optional<PluginRecordSet> loaded;
    std::exception_ptr failure;
    try {
        loaded = co_await on(this, manager_->loadRecordForm(request.plugin, request.workspace, request.form,
                                                            request.database, token));
    } catch (...) {
        failure = std::current_exception();
    }
    const bool current = generation_ == generation && !token.isCancelled();
    // A stale read is still held by the manager and has to be given back, or nothing would release
    // it.
    if (loaded && !current) {
        manager_->discardRecordForm(loaded->id);
        co_return;
    }
    if (failure) {
        if (current && !isSilentFailure(failure))
            setError(failureSentence(failure));
        // Started at generation 0, a load finds 1 after `close`; `busy_` may by then belong to a
        // newer load, so it is not cleared.
        if (generation_ == generation)
            setBusy(false);
        co_return;
    }
    records_ = std::move(loaded);
    Q_EMIT changed();
    // `select` does not look at `busy_`, so it can fill the fields while the load still counts as
    // running.
    select(-1);
    setBusy(false);
}

// MARK: Choosing and editing

void PluginRecordFormModel::select(qsizetype index) {
    if (!records_)
        return;
    // A plan under review was made for the previous choice and must not stay open for another
    // record.
    review_.close();
    setReviewShown(false);
    selected_ = index;
    error_.reset();
    const PluginRecordForm& form = records_->form;
    if (index == -1) {
        values_.clear();
        for (const PluginInspectorField& field : form.fields)
            values_.insert(field.id, field.initialValue);
        nulls_.clear();
    } else if (index < 0 || index >= records_->data.rows.size()) {
        // With 3 rows, 0 to 2 are valid; 3 or -2 ends here. `selected_` keeps the bad index, but
        // the emptied values make `prepare` refuse.
        error_ = QStringLiteral("Record no longer available.");
        values_.clear();
        numberDrafts_.clear();
        nulls_.clear();
        Q_EMIT changed();
        return;
    } else {
        try {
            // `input` may throw for a row it cannot turn into field values; the fields are then
            // emptied like those of a missing row.
            PluginRecordForm::Input input = form.input(records_->data.rows.at(index));
            values_ = std::move(input.values);
            nulls_ = std::move(input.nulls);
        } catch (...) {
            error_ = failureSentence(std::current_exception());
            values_.clear();
            numberDrafts_.clear();
            nulls_.clear();
            Q_EMIT changed();
            return;
        }
    }
    // The texts are derived afresh from the values, so none typed for the previous record
    // survives.
    numberDrafts_.clear();
    for (const PluginInspectorField& field : form.fields) {
        if (field.type != u"number")
            continue;
        const auto value = values_.constFind(field.id);
        numberDrafts_.insert(field.id, value == values_.cend() ? QString() : numberDraftText(field, *value));
    }
    Q_EMIT changed();
}

void PluginRecordFormModel::editValues(const PluginInspectorValues& values) {
    if (busy_)
        return;
    // Closing comes before the comparison, so even an edit that changes nothing ends the review.
    review_.close();
    if (values_ == values)
        return;
    values_ = values;
    Q_EMIT changed();
}

void PluginRecordFormModel::editNumberDrafts(const QMap<QString, QString>& drafts) {
    if (busy_)
        return;
    review_.close();
    if (numberDrafts_ == drafts)
        return;
    numberDrafts_ = drafts;
    Q_EMIT changed();
}

void PluginRecordFormModel::setNull(const QString& field, bool null) {
    if (busy_)
        return;
    review_.close();
    // True when the mark is already as wanted, set or not.
    if (nulls_.contains(field) == null)
        return;
    if (null)
        nulls_.insert(field);
    else
        nulls_.remove(field);
    Q_EMIT changed();
}

// MARK: Review

void PluginRecordFormModel::prepare(const QString& operation) {
    if (busy_ || !records_ || values_.isEmpty())
        return;
    // Parsed numbers go into a copy; if a later field is invalid, the entered values are
    // untouched.
    PluginInspectorValues values = values_;
    for (const PluginInspectorField& field : records_->form.fields) {
        // The text of a field marked NULL is not parsed, so an unfinished number there does not
        // block the plan.
        if (field.type != u"number" || nulls_.contains(field.id))
            continue;
        // The text must be the number itself: nothing is trimmed.
        const std::optional<double> number =
            readNumberDraft(numberDrafts_.value(field.id), NumberDraftReading::exact);
        if (!number) {
            setError(invalidNumberSentence(field.label));
            return;
        }
        values.insert(field.id, PluginInspectorValue::number(*number));
    }
    setBusy(true);
    setError(std::nullopt);
    // Row 0 is a stored record, hence `>= 0`; -1 becomes no row at all.
    const std::optional<qsizetype> row = selected_ >= 0 ? std::optional<qsizetype>(selected_) : std::nullopt;
    task_ = prepareTask(CancellationToken(), generation_, records_->id, row, operation, std::move(values), nulls_);
}

GuiTask PluginRecordFormModel::prepareTask(CancellationToken token, std::int64_t generation, QUuid read,
                                           std::optional<qsizetype> row, QString operation,
                                           PluginInspectorValues values, QSet<QString> nulls) {
    std::optional<PluginJobPlan> plan;
    std::exception_ptr failure;
    try {
        plan = co_await on(this, manager_->prepareRecordChange(read, row, operation, std::move(values),
                                                               std::move(nulls), token));
    } catch (...) {
        failure = std::current_exception();
    }
    const bool current = generation_ == generation && !token.isCancelled();
    if (plan && !current) {
        // Nobody will review this plan, so it is invalidated and its job dropped at the manager.
        plan->invalidate();
        manager_->discardJob(plan->id);
        co_return;
    }
    if (failure) {
        if (current && !isSilentFailure(failure))
            setError(failureSentence(failure));
        if (generation_ == generation)
            setBusy(false);
        co_return;
    }
    review_.openPlan(*plan, records_ ? records_->form.title : QString());
    // Announced after `openPlan`, so whoever shows the sheet on this signal finds the plan in
    // place.
    setReviewShown(true);
    setBusy(false);
}

void PluginRecordFormModel::reviewClosed() {
    // Read first, because the next line closes the review it asks about.
    const bool attempted = review_.attemptedWrite();
    review_.close();
    setReviewShown(false);
    // An attempt is enough, successful or not: the loaded rows may no longer match the database.
    // The reload also returns to a new record.
    if (attempted)
        reload();
}

} // namespace orvik
