#include "screens/account/account_page.h"

#include "account/account_controller.h"
#include "account/account_texts.h"
#include "core/app_settings.h"
#include "core/l10n.h"
#include "desktop/links.h"
#include "screens/account/subscription_card.h"
#include "screens/common/focus_carry.h"
#include "ui/adaptive_page.h"
#include "ui/controls.h"
#include "ui/dialogs.h"
#include "ui/flow_layout.h"
#include "ui/glass_panel.h"
#include "ui/m_button.h"
#include "ui/mobile.h"

#include <QBoxLayout>
#include <QEvent>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <exception>

namespace kavro {

using namespace theme;

namespace {

constexpr int kMaxContentWidth = 640;

// One line of text cut with "…" when it does not fit; screen readers still get all of it.
class ElidedLabel : public QLabel {
public:
    ElidedLabel(const QString& text, const TextStyle& style) : QLabel(text) {
        setFont(theme::font(style));
        setTextFormat(Qt::PlainText);
        QPalette pal = palette();
        pal.setColor(QPalette::WindowText, color(style.color));
        setPalette(pal);
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    }
    QSize minimumSizeHint() const override { return {0, QLabel::minimumSizeHint().height()}; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setFont(font());
        p.setPen(palette().color(QPalette::WindowText));
        p.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter,
                   fontMetrics().elidedText(text(), Qt::ElideRight, width()));
    }
};

AccountController* account() {
    return AccountController::instance();
}

// The display name, else the e-mail, else the product's name for the account.
QString shownName(const std::optional<UserInfo>& user) {
    if (user && user->displayName && !user->displayName->isEmpty())
        return *user->displayName;
    if (user && user->email && !user->email->isEmpty())
        return *user->email;
    return QStringLiteral("Kavro ID");
}

bool showsEmailLine(const std::optional<UserInfo>& user) {
    return user && user->email && !user->email->isEmpty() && user->displayName &&
           !user->displayName->isEmpty() && *user->displayName != *user->email;
}

GlassPanel* panelFor(QWidget* content, bool phone) {
    auto* panel = new GlassPanel(content);
    panel->setRadius(kPanelRadius);
    panel->setPadding(panelPadding(phone));
    panel->setColor(phoneGlassFill(phone));
    return panel;
}

} // namespace

AccountPage::AccountPage(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("account-page"));
    auto* holder = new QWidget;
    holder->setAttribute(Qt::WA_TranslucentBackground);
    auto* column = new QVBoxLayout(holder);
    column->setContentsMargins(0, 0, 0, 0);
    // A row, so that wrapped texts are measured at the view's capped width, not the page's.
    _holder = new QHBoxLayout;
    _holder->setContentsMargins(0, 0, 0, 0);
    _holder->addStretch(0);
    column->addLayout(_holder);
    column->addStretch(1); // the view sits at the top
    _frame = new AdaptivePage(kavro::tr("Аккаунт", "Account"), {}, holder, this);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(_frame);

    if (AccountController* a = account())
        connect(a, &AccountController::changed, this, &AccountPage::_render);
    connect(AppSettings::instance(), &AppSettings::changed, this, &AccountPage::_render);
    _render();
}

void AccountPage::resizeEvent(QResizeEvent* e) {
    QWidget::resizeEvent(e);
    if (isPhone(window()->width()) != _phone)
        _render();
}

void AccountPage::changeEvent(QEvent* e) {
    if (e->type() == QEvent::LanguageChange)
        _render();
    QWidget::changeEvent(e);
}

void AccountPage::_render() {
    _focus.leave(_view);

    _phone = isPhone(window()->width());
    _signedIn = account() && account()->status() == AccountStatus::signedIn;
    _card = nullptr;
    if (_view) {
        // The old view may hold the button whose click led here.
        _view->hide();
        _view->deleteLater();
    }
    _view = _signedIn ? _buildSignedIn() : _buildSignedOut();
    _view->setMaximumWidth(kMaxContentWidth);
    _holder->insertWidget(0, _view, 1); // as wide as there is room, up to the maximum
    _view->show();                      // now, not on the next turn of the event loop
    _frame->setTitle(kavro::tr("Аккаунт", "Account"));
    _focus.enter(_view);
}

QWidget* AccountPage::_errorLine() {
    const std::optional<QString> text =
        accountErrorText(account() ? account()->error() : std::nullopt);
    if (!text)
        return nullptr;
    auto* notice = new KNotice(*text, KBadgeTone::danger);
    notice->setObjectName(QStringLiteral("account-error"));
    return notice;
}

QWidget* AccountPage::_buildSignedOut() {
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    column->addWidget(new KIconTile, 0, Qt::AlignLeft);
    auto* heading =
        makeLabel(kavro::tr("Войдите через Kavro ID", "Sign in with Kavro ID"), kSectionTitle);
    heading->setObjectName(QStringLiteral("account-heading"));
    column->addWidget(heading);
    auto* text = makeLabel(
        kavro::tr("Kavro ID — единый аккаунт Kavro без пароля. После входа конфигурации из "
                  "вашего аккаунта появятся здесь сами.",
                  "Kavro ID is the single Kavro account, no password needed. After you sign in, "
                  "configs from your account appear here on their own."),
        kBody);
    setTextColor(text, color(kSecondary));
    column->addWidget(text);
    if (QWidget* error = _errorLine())
        column->addWidget(error);

    // Busy also while a sign-in started elsewhere (the import panel) is running.
    const bool busy = _busy || (account() && account()->status() == AccountStatus::signingIn);
    const QString label = kavro::tr("Войти через Kavro ID", "Sign in with Kavro ID");
    std::function<void()> action;
    if (!busy && account())
        action = [this] { _signIn(); };
    QWidget* button;
    if (_phone) {
        auto* b = new MButton(label, action, Icon::login);
        b->setPrimary(true);
        b->setBusy(busy);
        button = b;
    } else {
        auto* b = new KButton(label, action, KButtonKind::primary);
        b->setIcon(Icon::login);
        b->setBusy(busy);
        button = b;
    }
    button->setObjectName(QStringLiteral("account-signin"));
    column->addSpacing(4);
    column->addWidget(button, 0, _phone ? Qt::Alignment() : Qt::AlignLeft);
    return panelFor(content, _phone);
}

QWidget* AccountPage::_buildSignedIn() {
    AccountController* a = account();
    auto* view = new QWidget;
    auto* column = new QVBoxLayout(view);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    if (const std::optional<SubscriptionInfo> sub = a->subscription()) {
        _card = new SubscriptionCard(
            *sub, [] { openCabinet(); }, _phone);
        column->addWidget(_card);
    }
    column->addSpacing(16);

    auto* content = new QWidget;
    auto* inner = new QVBoxLayout(content);
    inner->setContentsMargins(0, 0, 0, 0);
    inner->setSpacing(16);

    const std::optional<UserInfo> user = a->user();
    auto* who = new QHBoxLayout;
    who->setSpacing(12);
    who->addWidget(new KAvatar(shownName(user), user ? user->id : QString()));
    auto* names = new QVBoxLayout;
    names->setSpacing(0);
    auto* name = new ElidedLabel(shownName(user), kBodyStrong);
    name->setObjectName(QStringLiteral("account-name"));
    names->addWidget(name);
    if (showsEmailLine(user)) {
        auto* email = new ElidedLabel(*user->email, kCaption);
        email->setObjectName(QStringLiteral("account-email"));
        names->addWidget(email);
    }
    who->addLayout(names, 1);
    inner->addLayout(who);
    inner->addWidget(makeDivider(Qt::Horizontal));

    auto* devices = new QHBoxLayout;
    devices->addWidget(makeLabel(kavro::tr("Устройства", "Devices"), kBody, false));
    devices->addStretch(1);
    auto* slotCount = makeLabel(QStringLiteral("%1%2%3")
                                    .arg(a->slotsUsed())
                                    .arg(kavro::tr(" из ", " of "))
                                    .arg(a->slotsTotal()),
                                kBodyStrong, false);
    slotCount->setObjectName(QStringLiteral("account-slots"));
    devices->addWidget(slotCount);
    inner->addLayout(devices);
    if (QWidget* error = _errorLine())
        inner->addWidget(error);

    const bool syncing = a->syncing();
    const QString syncLabel = kavro::tr("Синхронизировать", "Sync");
    const QString outLabel = kavro::tr("Выйти", "Sign out");
    std::function<void()> syncAction;
    if (!syncing)
        syncAction = [] { account()->sync(); };
    std::function<void()> outAction;
    if (!_busy)
        outAction = [this] { _signOut(); };
    QWidget* syncButton;
    QWidget* outButton;
    if (_phone) {
        auto* s = new MButton(syncLabel, syncAction, Icon::sync);
        s->setBusy(syncing);
        auto* o = new MButton(outLabel, outAction, Icon::logout);
        o->setGhost(true);
        syncButton = s;
        outButton = o;
        auto* buttons = new QVBoxLayout;
        buttons->setSpacing(8);
        buttons->addWidget(s);
        buttons->addWidget(o);
        inner->addLayout(buttons);
    } else {
        auto* s = new KButton(syncLabel, syncAction, KButtonKind::glass);
        s->setIcon(Icon::sync);
        s->setBusy(syncing);
        auto* o = new KButton(outLabel, outAction, KButtonKind::ghost);
        o->setIcon(Icon::logout);
        syncButton = s;
        outButton = o;
        auto* buttons = new FlowLayout(nullptr, 8);
        buttons->addWidget(s);
        buttons->addWidget(o);
        inner->addLayout(buttons);
    }
    syncButton->setObjectName(QStringLiteral("account-sync"));
    outButton->setObjectName(QStringLiteral("account-signout"));
    column->addWidget(panelFor(content, _phone));
    return view;
}

QCoro::Task<> AccountPage::_signIn() {
    QPointer<AccountPage> self(this);
    AccountController* a = account();
    _busy = true;
    _render();
    std::exception_ptr failure;
    try {
        co_await a->signIn();
    } catch (...) {
        failure = std::current_exception();
    }
    if (self) {
        _busy = false;
        _render();
    }
    if (failure)
        std::rethrow_exception(failure);
}

QCoro::Task<> AccountPage::_signOut() {
    QPointer<AccountPage> self(this);
    const QString confirmLabel = kavro::tr("Выйти", "Sign out");
    const QString message =
        kavro::tr("Конфигурации из аккаунта будут удалены с этого компьютера. Импортированные "
                  "останутся.",
                  "Configs from your account will be removed from this computer. Imported ones "
                  "will stay.");
    const QString title = kavro::tr("Выйти из аккаунта?", "Sign out?");
    const bool confirmed = co_await showKConfirm(this, confirmLabel, message, title);
    if (!confirmed || !self)
        co_return;
    AccountController* a = account();
    _busy = true;
    _render();
    co_await a->signOut();
    if (self) {
        _busy = false;
        _render();
    }
}

} // namespace kavro
