#pragma once

#include "screens/common/focus_carry.h"

#include <QWidget>
#include <qcoro/qcorotask.h>

class QHBoxLayout;

namespace kavro {

class AdaptivePage;
class SubscriptionCard;

// The account section: the Kavro ID sign-in when signed out; the subscription, the user, the
// device slots, Sync and Sign out when signed in. It reads the account controller and calls
// it; its only state is whether a sign-in or sign-out it started is running.
class AccountPage : public QWidget {
    Q_OBJECT
public:
    explicit AccountPage(QWidget* parent = nullptr);

    bool busy() const { return _busy; }
    bool phoneLayout() const { return _phone; }
    bool signedInView() const { return _signedIn; }
    QWidget* view() const { return _view; }
    SubscriptionCard* card() const { return _card; }

protected:
    void resizeEvent(QResizeEvent* e) override;
    void changeEvent(QEvent* e) override;

private:
    void _render();
    QWidget* _buildSignedOut();
    QWidget* _buildSignedIn();
    QWidget* _errorLine();
    QCoro::Task<> _signIn();
    QCoro::Task<> _signOut();

    bool _busy = false;
    bool _phone = false;
    bool _signedIn = false;
    AdaptivePage* _frame;
    QHBoxLayout* _holder;
    QWidget* _view = nullptr;
    FocusCarry _focus{this};
    SubscriptionCard* _card = nullptr;
};

} // namespace kavro
