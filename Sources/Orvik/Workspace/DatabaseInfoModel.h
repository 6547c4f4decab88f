#pragma once

#include <QObject>

#include <cstdint>

namespace orvik {

// The database information sheet's model. For now only what the window's lifecycle calls.
class DatabaseInfoModel : public QObject {
    Q_OBJECT
public:
    explicit DatabaseInfoModel(QObject* parent = nullptr) : QObject(parent) {}

    std::int64_t generation() const { return generation_; }
    void cancel() { ++generation_; }

private:
    std::int64_t generation_ = 0;
};

} // namespace orvik
