#pragma once

#include <QObject>

#include <utility>

namespace orvik {

// Sets a published field of `owner` and, when its value changed, emits `changed`, the field's
// notification signal.
template <class Owner, class Field, class Value>
void publish(Owner& owner, Field& field, Value&& value, void (Owner::*changed)()) {
    if (field == value)
        return;
    field = std::forward<Value>(value);
    Q_EMIT(owner.*changed)();
}

} // namespace orvik
