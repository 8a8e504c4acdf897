// One KelvoClient per user session: the program owns its well-known name on the session bus (the
// name of its desktop entry) while it runs. The bus drops the name of a connection that has gone,
// so a program that crashed keeps no later start out.
#pragma once

#include <QDBusConnection>

namespace SessionInstance {

inline constexpr const char* kServiceName = "com.velmora.KelvoClient";
inline constexpr const char* kAlreadyRunning = "KelvoClient is already running";

enum class Claim {
    Owned,           // this connection holds the name now
    AlreadyRunning,  // another connection holds it
    Unknown,         // no bus, or the bus refused the request for another reason
};

// Asks for the name without queueing and without taking it over.
Claim claim(QDBusConnection bus);

}  // namespace SessionInstance
