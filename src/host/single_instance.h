#pragma once

#include <QLockFile>
#include <QObject>
#include <QString>
#include <map>
#include <memory>

class QSocketNotifier;
class QWidget;

namespace kavro {

// One copy per user session on Linux: a lock file and a local socket in the runtime folder.
// The first copy holds the lock and listens; a later copy asks it to show its window and ends.
// Plain AF_UNIX sockets watched by the event loop, so starting the app maps no network module.
class SingleInstance : public QObject {
    Q_OBJECT
public:
    enum class Claim { first, another, unprotected };

    // `folder` is the user's runtime folder (private to the user); empty picks the default.
    explicit SingleInstance(QString folder = {}, QObject* parent = nullptr);
    ~SingleInstance() override;

    Claim claim();

    static QString defaultFolder();
    // What the first copy does when asked: its window shown, restored and in front.
    static void bringToFront(QWidget* window);

signals:
    void activationRequested();

private:
    struct Peer {
        std::unique_ptr<QSocketNotifier> notifier;
        QByteArray line;
    };

    bool _listen(const QString& path);
    void _accept();
    void _read(int fd);
    void _drop(int fd);
    bool _askFirstToShow();

    QString _folder;
    std::unique_ptr<QLockFile> _lock;
    int _listener = -1;
    std::unique_ptr<QSocketNotifier> _accepting;
    std::map<int, Peer> _peers;
};

} // namespace kavro
