#include "Orvik/Info/DatabaseInfoFeatures.h"

#include "Orvik/Info/DatabaseInfoModel.h"
#include "Orvik/Info/DatabaseInfoView.h"
#include "OrvikCore/Document/OpenDatabase.h"

namespace orvik {

DatabaseInfoModel& addDatabaseInfo(WindowFeatureList& features, OpenDatabase& database) {
    auto& model = features.make<DatabaseInfoModel>();
    features.addFeatureSheet(
        model,
        [&model, &database](QWidget* parent) -> QDialog* {
            // Every showing starts a fresh inspection; the last result was wiped when it closed.
            if (const std::shared_ptr<DatabaseSession>& session = database.session())
                model.load(session);
            return new DatabaseInfoView(database, model, parent);
        },
        [&model] { model.cancel(); });
    return model;
}

} // namespace orvik
