#pragma once

#include "account/account_models.h"

#include <QWidget>
#include <optional>

class QLabel;

namespace kavro {

class GlassPanel;
class KButton;
class KNotice;
class KOverline;

// The side panels of the home screen: the service notice, how websites see the user, and the
// subscription summary with the way to the account screen.
class SideColumn : public QWidget {
    Q_OBJECT
public:
    explicit SideColumn(QWidget* parent = nullptr);

    void set(const std::optional<IpInfo>& ipInfo, bool ipLoading);
    // Re-reads the controllers and the language.
    void refresh();
    void setPhone(bool phone);

    // The localised country name; an unknown code upper-cased; empty without a code.
    static QString countryName(const std::optional<QString>& code);

    // The visible texts of each panel, top to bottom (for people and tests alike).
    QStringList visibilityLines() const;
    QStringList subscriptionLines() const;
    KNotice* serviceNotice() const { return _notice; }
    QLabel* daysLabel() const { return _days; }
    KButton* accountLink() const { return _account; }

private:
    std::optional<IpInfo> _ipInfo;
    bool _ipLoading = false;

    KNotice* _notice;
    GlassPanel* _visibility;
    KOverline* _visibilityHead;
    QLabel* _ipMessage;
    class FigureText* _address;
    QLabel* _country;
    QLabel* _ipNote;
    GlassPanel* _subscription;
    KOverline* _subscriptionHead;
    QLabel* _subMessage;
    QLabel* _days;
    QLabel* _soon;
    KButton* _account;
};

} // namespace kavro
