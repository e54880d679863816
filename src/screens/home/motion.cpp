#include "screens/home/motion.h"

#include "desktop/reduced_motion.h"

#include <QtGlobal>

namespace kavro {

MotionPreference* MotionPreference::instance() {
    static MotionPreference* preference = new MotionPreference;
    return preference;
}

bool MotionPreference::reduced() const {
    if (_override)
        return *_override;
    return qEnvironmentVariableIntValue("KAVRO_REDUCE_MOTION") != 0 || systemReducesMotion();
}

void MotionPreference::setOverride(std::optional<bool> reduced) {
    if (_override == reduced)
        return;
    _override = reduced;
    emit changed();
}

} // namespace kavro
