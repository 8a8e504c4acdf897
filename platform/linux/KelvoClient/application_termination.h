// The application's pending quit, answered by whoever finishes the quit work first.
#pragma once

class IApplicationTermination {
public:
    virtual ~IApplicationTermination() = default;
    virtual void replyToApplicationShouldTerminate(bool shouldTerminate) = 0;
};
