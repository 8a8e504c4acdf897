// Activation and deactivation of the agent as the application asks for it: requests, the answers
// that come back to the requester, and the manager that carries requests out.
#pragma once

#include <functional>
#include <string>

#include "linux/platform_error.h"

constexpr const char* kOSSystemExtensionErrorDomain = "OSSystemExtensionErrorDomain";

enum OSSystemExtensionErrorCode : int {
    kOSSystemExtensionErrorUnknown = 1,
    kOSSystemExtensionErrorExtensionNotFound = 4,
    kOSSystemExtensionErrorRequestCanceled = 11,
    kOSSystemExtensionErrorAuthorizationRequired = 13,
};

// Result values of a finished request.
enum OSSystemExtensionRequestResult : int {
    kOSSystemExtensionRequestCompleted = 0,
    kOSSystemExtensionRequestWillCompleteAfterReboot = 1,
};

enum class ReplacementAction { Cancel, Replace };

// What a request names: the extension's identifier and the bundle the application ships.
struct ExtensionProperties {
    std::string bundleIdentifier;
    std::string bundleVersion;
    std::string bundlePath;
    std::string description() const;
};

struct SystemExtensionRequest {
    enum class Kind { Activation, Deactivation };
    Kind kind = Kind::Activation;
    ExtensionProperties extension;
};

// Told of a request's progress on the thread that submitted it: possibly the replacement
// question and the approval notice, then exactly one of finished or failed.
class ISystemExtensionRequestDelegate {
public:
    virtual ~ISystemExtensionRequestDelegate() = default;
    virtual ReplacementAction actionForReplacingExtension(const SystemExtensionRequest& request,
                                                          const ExtensionProperties& existing,
                                                          const ExtensionProperties& replacement) = 0;
    virtual void requestNeedsUserApproval(const SystemExtensionRequest& request) = 0;
    virtual void requestDidFinishWithResult(const SystemExtensionRequest& request, int result) = 0;
    virtual void requestDidFailWithError(const SystemExtensionRequest& request, const PlatformError& error) = 0;
};

class ISystemExtensionManager {
public:
    virtual ~ISystemExtensionManager() = default;
    // The delegate must outlive the request or the manager.
    virtual void submitRequest(const SystemExtensionRequest& request, ISystemExtensionRequestDelegate* delegate) = 0;
    // Answers, on the calling thread, whether the extension is running now, without starting it;
    // false when that cannot be learned.
    virtual void extensionIsRunning(const std::string& /*bundleIdentifier*/, std::function<void(bool running)> answer) {
        answer(false);
    }
};
