/*
 * Compares texts by their NFC form, so different codings of the same characters count as equal.
 */
#include "OrvikCore/Foundation/CanonicalEquivalence.h"

namespace orvik {

QString canonicalForm(const QString& text) { return text.normalized(QString::NormalizationForm_C); }

bool canonicallyEqual(const QString& a, const QString& b) { return a == b || canonicalForm(a) == canonicalForm(b); }

std::optional<QSet<QString>> distinctCanonicalForms(const QStringList& texts) {
    QSet<QString> seen;
    for (const QString& text : texts) {
        const QString form = canonicalForm(text);
        // Two identical texts end the search too, as they share one form.
        if (seen.contains(form))
            return std::nullopt;
        seen.insert(form);
    }
    return seen;
}

} // namespace orvik
