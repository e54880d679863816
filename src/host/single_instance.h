#pragma once

#include <QLockFile>
#include <QObject>
#include <QString>
#include <memory>

class QLocalServer;
class QWidget;

namespace kavro {

// One copy per user session on Linux: a lock file and a local socket in the runtime folder.
// The first copy holds the lock and listens; a later copy asks it to show its window and ends.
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
    bool _askFirstToShow();

    QString _folder;
    std::unique_ptr<QLockFile> _lock;
    std::unique_ptr<QLocalServer> _server;
};

} // namespace kavro
