// The application-wide notifications ("InitUserIsAuthorized", "SetupWindowClosed", ...): posted
// by name from any thread, each observer called on the thread of its receiver.
#pragma once

#include <QObject>
#include <QString>
#include <QVariant>

#include <functional>

class AppNotificationCenter : public QObject {
    Q_OBJECT
public:
    // The process-wide center, made on first use.
    static AppNotificationCenter& defaultCenter();
    // Deletes the process-wide center with its observations, if made (the program's end, while the
    // application object exists); a later defaultCenter() makes a new one.
    static void releaseDefaultCenter();

    void post(const QString& name, const QVariant& object = {});
    // Calls handler for each notification under name until receiver is destroyed.
    QMetaObject::Connection addObserver(const QString& name, QObject* receiver,
                                        std::function<void(const QVariant& object)> handler);

signals:
    void posted(const QString& name, const QVariant& object);
};
