/*
 * Asks the session bus once for the program's well-known name, without queueing and without taking
 * it from another holder, and turns the bus's answer into a Claim. No connection, no bus interface
 * or an invalid reply all give Unknown.
 */
#include "linux/session_instance.h"

#include <QDBusConnectionInterface>
#include <QDBusReply>

namespace SessionInstance {

Claim claim(QDBusConnection bus) {
    if (!bus.isConnected() || !bus.interface()) return Claim::Unknown;
    QDBusReply<QDBusConnectionInterface::RegisterServiceReply> reply = bus.interface()->registerService(
        kServiceName, QDBusConnectionInterface::DontQueueService, QDBusConnectionInterface::DontAllowReplacement);
    if (!reply.isValid()) return Claim::Unknown;
    switch (reply.value()) {
    case QDBusConnectionInterface::ServiceRegistered:
        return Claim::Owned;
    case QDBusConnectionInterface::ServiceNotRegistered:
        return Claim::AlreadyRunning;
    case QDBusConnectionInterface::ServiceQueued:
        // With DontQueueService the bus does not queue the request, so a queued answer is not read
        // as ownership and falls through to Unknown.
        break;
    }
    return Claim::Unknown;
}

}  // namespace SessionInstance
