// The application's one user-notification operation (PushManager); does nothing here.
#pragma once

#include <string>

class IUserNotifier {
public:
    virtual ~IUserNotifier() = default;
    virtual void postUserNotification(const std::string& /*title*/, const std::string& /*body*/, bool /*sound*/,
                                      bool /*alertAsNeeded*/) {}
};
