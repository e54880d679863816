// Object lifetimes in the coroutine forms this code base writes, each across a real suspension.
// CONTRIBUTING.md, "Coroutines", has the rule; these rows are the forms it allows and the named
// forms it asks for. KAVRO_COROUTINE_FAULTS=1 adds the forms it forbids, which fail on g++ 12.
#include <QFuture>
#include <QPromise>
#include <QTimer>
#include <QtTest>
#include <functional>
#include <memory>
#include <new>
#include <nlohmann/json.hpp>
#include <optional>
#include <qcoro/qcorofuture.h>
#include <qcoro/qcorotask.h>
#include <qcoro/qcorotimer.h>
#include <set>
#include <string>
#include <vector>

using Json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Every Probe's life is recorded: a destruction of an object that is not alive (a second one,
// or one of a copy the compiler made behind the constructors), a use of a dead object and an
// object never destroyed each fail the row, in any build and not only under a sanitizer.
struct Ledger {
    std::set<const void*> live;
    int badEnds = 0;
    int deadUses = 0;
    int resumed = 0; // resumptions from the event loop
};
Ledger gLedger;

class Probe {
public:
    explicit Probe(const std::string& text) : _text(new std::string(text)) {
        gLedger.live.insert(this);
    }
    Probe(const Probe& other) : _text(new std::string(other.text())) { gLedger.live.insert(this); }
    Probe& operator=(const Probe& other) {
        *_text = other.text();
        return *this;
    }
    ~Probe() {
        // The text goes only with a live object, so a bad end is counted rather than crashing.
        if (gLedger.live.erase(this) == 0)
            ++gLedger.badEnds;
        else
            delete _text;
    }
    std::string text() const {
        if (!gLedger.live.contains(this)) {
            ++gLedger.deadUses;
            return {};
        }
        return *_text;
    }

private:
    std::string* _text;
};

// Texts too long for the small-string buffer, so the real types below own heap memory that a
// sanitizer or valgrind watches.
std::string big(const char* word) {
    return std::string(word) + std::string(40, '.');
}

bool gYes = true; // read at run time, so no branch is folded away

QCoro::Task<> tick() {
    co_await QCoro::sleepFor(1ms);
    ++gLedger.resumed;
}

template <typename T>
QCoro::Task<T> later(T value) {
    co_await tick();
    co_return value;
}

QCoro::Task<std::string> takeValue(Probe p) {
    co_await tick();
    co_return p.text();
}

QCoro::Task<std::string> takeRef(const Probe& p) {
    co_await tick();
    co_return p.text();
}

QCoro::Task<std::string> takeFunction(std::function<std::string()> f) {
    co_await tick();
    co_return f();
}

QCoro::Task<std::string> takeJson(Json j) {
    co_await tick();
    co_return j.dump();
}

QCoro::Task<std::string> takeProbes(std::vector<Probe> probes) {
    co_await tick();
    std::string all;
    for (const Probe& p : probes)
        all += p.text();
    co_return all;
}

struct Pair {
    Probe left;
    Probe right;
};

QCoro::Task<std::string> takePair(Pair pair) {
    co_await tick();
    co_return pair.left.text() + pair.right.text();
}

// A QFuture answered later from the event loop, as a worker thread's would be.
QFuture<std::string> futureOf(std::function<std::string()> f) {
    auto promise = std::make_shared<QPromise<std::string>>();
    promise->start();
    QTimer::singleShot(1ms, [promise, f] {
        ++gLedger.resumed;
        promise->addResult(f());
        promise->finish();
    });
    return promise->future();
}

std::string textOf(const Probe& p) {
    return p.text();
}

Probe joined(const Probe& a, const std::string& b) {
    return Probe(a.text() + b);
}

std::optional<Probe> maybeProbe(int round) {
    if (round < 2)
        return std::nullopt;
    return Probe(big("w"));
}

std::string plainText() {
    return big("plain");
}

std::function<std::string()>& storedFunction() {
    static std::function<std::string()> f;
    return f;
}

// ---- Allowed: each returns what it read after its last suspension ----

QCoro::Task<std::string> conditionalOwnStatement() {
    co_await tick();
    const Probe p = gYes ? Probe(big("yes")) : Probe(big("no"));
    co_await tick();
    co_return p.text();
}

QCoro::Task<std::string> conditionalArmTemporary() {
    const Probe p = gYes ? joined(Probe(big("arm")), "+") : Probe(big("no"));
    co_await tick();
    co_return p.text();
}

QCoro::Task<std::string> conditionalArgument() {
    co_await tick();
    const std::string t = textOf(gYes ? Probe(big("arg")) : Probe(big("no")));
    co_await tick();
    co_return t;
}

QCoro::Task<Probe> returnConditional() {
    const Probe kept(big("kept"));
    co_await tick();
    co_return !gYes ? Probe(big("no")) : kept;
}
QCoro::Task<std::string> conditionalReturned() {
    const Probe p = co_await returnConditional();
    co_return p.text();
}

QCoro::Task<std::string> conditionalQString() {
    co_await tick();
    const QString s = gYes ? QString::fromStdString(big("qs")) + QStringLiteral("!")
                           : QString::fromStdString(big("no"));
    co_await tick();
    co_return s.toStdString();
}

QCoro::Task<std::string> conditionalStdString() {
    co_await tick();
    const std::string s = gYes ? big("ss") + "!" : big("no");
    co_await tick();
    co_return s;
}

QCoro::Task<std::string> conditionalJson() {
    const Json reply = Json::parse(R"({"result": {"a": 1}})");
    co_await tick();
    const auto it = reply.find("result");
    const Json j = it != reply.end() && it->is_object() ? *it : Json::object();
    co_await tick();
    co_return j.dump();
}

QCoro::Task<std::string> conditionalFunction() {
    const Probe p(big("stored"));
    storedFunction() = [p] { return p.text(); };
    co_await tick();
    const std::function<std::string()> f = storedFunction() ? storedFunction() : plainText;
    storedFunction() = nullptr;
    co_await tick();
    co_return f();
}

QCoro::Task<std::string> conditionalOfNamesInAwait() {
    const Probe a(big("left")), b(big("right"));
    co_return co_await takeRef(gYes ? a : b);
}

QCoro::Task<std::string> valueTemporaryInAwait() {
    co_return co_await takeValue(Probe(big("value")));
}

QCoro::Task<std::string> refTemporaryInAwait() {
    co_return co_await takeRef(Probe(big("ref")));
}

QCoro::Task<std::string> namesCopiedInAwait() {
    const Probe a(big("a"));
    co_return co_await takeValue(a);
}

QCoro::Task<std::string> pointerLambdaInAwait() {
    const Probe p(big("pointers"));
    const Probe* a = &p;
    const Probe* b = &p;
    const Probe* c = &p; // three pointers: more than std::function keeps without the heap
    co_return co_await takeFunction([a, b, c] { return a == b && b == c ? c->text() : ""; });
}

QCoro::Task<std::string> capturelessLambdaInAwait() {
    co_return co_await takeFunction([] { return big("captureless"); });
}

QCoro::Task<std::string> bracedJsonBeforeSuspension() {
    const std::string id = big("id");
    const Json j = Json{{"config_id", id}, {"n", 1}};
    co_await tick();
    co_return j.dump();
}

QCoro::Task<std::string> bracedJsonAfterSuspension() {
    co_await tick();
    const std::string id = big("id");
    const Json j{{"config_id", id}, {"list", {1, 2, 3}}};
    co_await tick();
    co_return j.dump();
}

QCoro::Task<std::string> bracedTemporaries() {
    const std::vector<Probe> probes{Probe(big("x")), Probe(big("y"))};
    co_await tick();
    co_return probes[0].text() + probes[1].text();
}

QCoro::Task<std::string> lambdaCoroutineNamed() {
    const Probe p(big("named"));
    const auto body = [p]() -> QCoro::Task<std::string> {
        co_await tick();
        co_return p.text();
    };
    co_return co_await body();
}

QCoro::Task<std::string> lambdaCoroutineInFunction() {
    const Probe p(big("function"));
    const std::function<QCoro::Task<std::string>()> body = [p]() -> QCoro::Task<std::string> {
        co_await tick();
        co_return p.text();
    };
    co_return co_await body();
}

QCoro::Task<std::string> lambdaCoroutineParameter() {
    const Probe p(big("parameter"));
    co_return co_await [](Probe q) -> QCoro::Task<std::string> {
        co_await tick();
        co_return q.text();
    }(p);
}

QCoro::Task<std::string> awaitInIf() {
    std::string r;
    if ((co_await later(Probe(big("if")))).text() == big("if"))
        r = big("taken");
    co_await tick();
    co_return r;
}

QCoro::Task<std::string> awaitOptionalInIf() {
    std::string r = "empty";
    if (co_await later(std::optional<Probe>(Probe(big("opt")))))
        r = big("full");
    co_await tick();
    co_return r;
}

QCoro::Task<std::string> awaitInWhile() {
    int rounds = 0;
    while (!(co_await later(maybeProbe(rounds))))
        ++rounds;
    co_return std::to_string(rounds);
}

QCoro::Task<std::string> awaitAfterAnd() {
    std::string r = "no";
    if (gYes && (co_await later(Probe(big("and")))).text() == big("and"))
        r = big("and");
    co_return r;
}

// ---- The forbidden forms written as the rule asks: the value named first ----

QCoro::Task<std::string> awaitedNamedThenConditional() {
    const Probe awaited = co_await later(Probe(big("awaited")));
    const Probe p = gYes ? awaited : Probe(big("no"));
    co_await tick();
    co_return p.text();
}

QCoro::Task<std::string> conditionNamedThenConditional() {
    const bool yes = co_await later(gYes);
    const Probe p = yes ? Probe(big("cond")) : Probe(big("no"));
    co_await tick();
    co_return p.text();
}

QCoro::Task<std::string> conditionalNamedThenAwait() {
    const Probe arg = gYes ? Probe(big("operand")) : Probe(big("no"));
    co_return co_await takeValue(arg);
}

QCoro::Task<std::string> lambdaNamedThenAwait() {
    const Probe p(big("lambda"));
    const std::function<std::string()> f = [p] { return p.text(); };
    co_return co_await takeFunction(f);
}

QCoro::Task<std::string> futureNamedThenAwait() {
    const Probe p(big("future"));
    const QFuture<std::string> future = futureOf([p] { return p.text(); });
    co_return co_await future;
}

QCoro::Task<std::string> aggregateNamedThenAwait() {
    const Pair pair{Probe(big("l")), Probe(big("r"))};
    co_return co_await takePair(pair);
}

QCoro::Task<std::string> bracedJsonNamedThenAwait() {
    const std::string id = big("id");
    const Json args{{"config_id", id}};
    co_return co_await takeJson(args);
}

QCoro::Task<std::string> bracedListNamedThenAwait() {
    const std::vector<Probe> list{Probe(big("x")), Probe(big("y"))};
    co_return co_await takeProbes(list);
}

// ---- Forbidden: g++ 12 destroys an object here twice (rows only with KAVRO_COROUTINE_FAULTS)

QCoro::Task<std::string> faultAwaitInArm() {
    const Probe p = gYes ? co_await later(Probe(big("awaited"))) : Probe(big("no"));
    co_await tick();
    co_return p.text();
}

QCoro::Task<std::string> faultAwaitInCondition() {
    const Probe p = (co_await later(gYes)) ? Probe(big("cond")) : Probe(big("no"));
    co_await tick();
    co_return p.text();
}

QCoro::Task<std::string> faultConditionalInAwait() {
    co_return co_await takeValue(gYes ? Probe(big("operand")) : Probe(big("no")));
}

QCoro::Task<std::string> faultLambdaInAwait() {
    const Probe p(big("lambda"));
    co_return co_await takeFunction([p] { return p.text(); });
}

QCoro::Task<std::string> faultFutureOfLambdaInAwait() {
    const Probe p(big("future"));
    co_return co_await futureOf([p] { return p.text(); });
}

QCoro::Task<std::string> faultAggregateInAwait() {
    co_return co_await takePair(Pair{Probe(big("l")), Probe(big("r"))});
}

QCoro::Task<std::string> faultLambdaCoroutineTemporary() {
    const Probe p(big("temporary"));
    co_return co_await [p]() -> QCoro::Task<std::string> {
        co_await tick();
        co_return p.text();
    }();
}

using Form = QCoro::Task<std::string> (*)();

} // namespace

Q_DECLARE_METATYPE(Form)

class TestCoroutineForms : public QObject {
    Q_OBJECT

private slots:
    void lifetimes_data() {
        QTest::addColumn<Form>("form");
        QTest::addColumn<std::string>("expected");
        const auto row = [](const char* name, Form form, const std::string& expected) {
            QTest::newRow(name) << form << expected;
        };
        const std::string idJson = Json{{"config_id", big("id")}}.dump();

        row("?: in its own statement", conditionalOwnStatement, big("yes"));
        row("?: with a temporary inside one arm", conditionalArmTemporary, big("arm") + "+");
        row("?: as an argument", conditionalArgument, big("arg"));
        row("co_return of ?:", conditionalReturned, big("kept"));
        row("?: of QString", conditionalQString, big("qs") + "!");
        row("?: of std::string", conditionalStdString, big("ss") + "!");
        row("?: of Json", conditionalJson, R"({"a":1})");
        row("?: of std::function", conditionalFunction, big("stored"));
        row("?: of named objects in a co_await", conditionalOfNamesInAwait, big("left"));
        row("by-value temporary in a co_await", valueTemporaryInAwait, big("value"));
        row("by-reference temporary in a co_await", refTemporaryInAwait, big("ref"));
        row("named object copied in a co_await", namesCopiedInAwait, big("a"));
        row("lambda of pointers in a co_await", pointerLambdaInAwait, big("pointers"));
        row("captureless lambda in a co_await", capturelessLambdaInAwait, big("captureless"));
        row("braced Json before a suspension", bracedJsonBeforeSuspension,
            Json{{"config_id", big("id")}, {"n", 1}}.dump());
        row("braced Json after a suspension", bracedJsonAfterSuspension,
            Json{{"config_id", big("id")}, {"list", {1, 2, 3}}}.dump());
        row("braced list of temporaries", bracedTemporaries, big("x") + big("y"));
        row("named capturing lambda coroutine", lambdaCoroutineNamed, big("named"));
        row("capturing lambda coroutine in std::function", lambdaCoroutineInFunction,
            big("function"));
        row("lambda coroutine taking a parameter", lambdaCoroutineParameter, big("parameter"));
        row("co_await in an if", awaitInIf, big("taken"));
        row("co_await of an optional in an if", awaitOptionalInIf, big("full"));
        row("co_await in a while", awaitInWhile, "2");
        row("co_await after &&", awaitAfterAnd, big("and"));

        row("named: awaited value, then ?:", awaitedNamedThenConditional, big("awaited"));
        row("named: awaited condition, then ?:", conditionNamedThenConditional, big("cond"));
        row("named: ?:, then co_await", conditionalNamedThenAwait, big("operand"));
        row("named: capturing lambda, then co_await", lambdaNamedThenAwait, big("lambda"));
        row("named: QFuture of a lambda, then co_await", futureNamedThenAwait, big("future"));
        row("named: aggregate, then co_await", aggregateNamedThenAwait, big("l") + big("r"));
        row("named: braced Json, then co_await", bracedJsonNamedThenAwait, idJson);
        row("named: braced list, then co_await", bracedListNamedThenAwait, big("x") + big("y"));

        // The forbidden forms, to see the fault on a given compiler; with g++ 12 they fail.
        if (!qEnvironmentVariableIsSet("KAVRO_COROUTINE_FAULTS"))
            return;
        row("fault: co_await in an arm of ?:", faultAwaitInArm, big("awaited"));
        row("fault: co_await in the condition of ?:", faultAwaitInCondition, big("cond"));
        row("fault: ?: in a co_await", faultConditionalInAwait, big("operand"));
        row("fault: capturing lambda in a co_await", faultLambdaInAwait, big("lambda"));
        row("fault: QFuture of a lambda in a co_await", faultFutureOfLambdaInAwait, big("future"));
        row("fault: aggregate in a co_await", faultAggregateInAwait, big("l") + big("r"));
        row("fault: temporary lambda coroutine in a co_await", faultLambdaCoroutineTemporary,
            big("temporary"));
    }

    void lifetimes() {
        QFETCH(Form, form);
        QFETCH(std::string, expected);
        gLedger = Ledger{};
        std::string result;
        {
            QCoro::Task<std::string> task = form();
            QVERIFY2(!task.isReady(), "the form must suspend");
            result = QCoro::waitFor(task);
        }
        QVERIFY(gLedger.resumed > 0);
        QCOMPARE(gLedger.badEnds, 0);
        QCOMPARE(gLedger.deadUses, 0);
        QCOMPARE(gLedger.live.size(), size_t(0));
        QCOMPARE(QString::fromStdString(result), QString::fromStdString(expected));
    }

    // The ledger sees what the rows look for: a second destruction and a use after it.
    void ledgerSeesFaults() {
        gLedger = Ledger{};
        alignas(Probe) unsigned char storage[sizeof(Probe)];
        auto* p = new (storage) Probe(big("p"));
        p->~Probe();
        QCOMPARE(gLedger.badEnds, 0);
        QCOMPARE(p->text(), std::string());
        QCOMPARE(gLedger.deadUses, 1);
        p->~Probe();
        QCOMPARE(gLedger.badEnds, 1);
        QVERIFY(gLedger.live.empty());
    }
};

QTEST_GUILESS_MAIN(TestCoroutineForms)
#include "tst_coroutine_forms.moc"
