#pragma once

#include <QObject>
#include <optional>

namespace kavro {

// Whether the user asked to reduce animations: the system's switch where there is one (Qt 6.4
// exposes none, so it is read directly), or KAVRO_REDUCE_MOTION=1, unless an override is set;
// controls listen to changed() and re-check.
class MotionPreference : public QObject {
    Q_OBJECT
public:
    static MotionPreference* instance();

    bool reduced() const;
    // std::nullopt returns to the environment's answer.
    void setOverride(std::optional<bool> reduced);

signals:
    void changed();

private:
    std::optional<bool> _override;
};

} // namespace kavro
