#pragma once

#include "tunnel/models.h"

#include <QObject>
#include <QString>
#include <optional>

class QWidget;

namespace kavro {

// Tells screen-reader users what happened to the tunnel wherever their focus is: connecting,
// protected (with the configuration's name), off, and failures with their reason. Only changes
// of phase speak; statistics ticks stay quiet.
class StateAnnouncer : public QObject {
    Q_OBJECT
public:
    explicit StateAnnouncer(QWidget* window);
    // The sentence said for a state, or none when it says nothing new.
    static QString sentence(const TunnelState& state, const QString& configName);

private:
    void _onChanged();
    void _onSettings();
    QString _currentSentence() const;
    QWidget* _window;
    std::optional<TunnelPhase> _phase;
    QString _locale;
};

} // namespace kavro
