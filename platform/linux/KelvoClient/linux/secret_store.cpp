// The secret store's error.
#include "secret_store.h"

namespace KelvoClient {

// The exception text starts with the kind's name, for example "AccessDenied: " followed by the
// message.
SecretStoreError::SecretStoreError(Kind kind, const QString& message)
    : std::runtime_error(std::string(kindName(kind)) + ": " + message.toStdString()), kind_(kind) {}

const char* SecretStoreError::kindName(Kind kind) {
    switch (kind) {
    case Kind::Unavailable: return "Unavailable";
    case Kind::AccessDenied: return "AccessDenied";
    case Kind::Failed: return "Failed";
    }
    // Reached only for a value outside the enum, which is then named Failed.
    return "Failed";
}

}  // namespace KelvoClient
