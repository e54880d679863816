#pragma once

#include <QObject>
#include <optional>

namespace kavro {

// Whether the user asked the system to reduce animations. Qt 6.4 exposes no such setting, so
// it comes from the environment (KAVRO_REDUCE_MOTION=1) unless an override is set; controls
// listen to changed() and re-check.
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
