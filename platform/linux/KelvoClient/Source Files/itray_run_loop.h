// The application's main thread as the agent bridge sees it: work posted to it and repeating
// timers on it. The Qt application serves it from its event loop.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

class ITrayTimer {
public:
    virtual ~ITrayTimer() = default;
    virtual bool isValid() = 0;
    // Stops the timer for good; safe from any thread.
    virtual void invalidate() = 0;
};

class ITrayRunLoop {
public:
    virtual ~ITrayRunLoop() = default;
    virtual void post(std::function<void()> work) = 0;
    // Runs work every interval on the main thread until the timer is invalidated.
    virtual std::shared_ptr<ITrayTimer> scheduleRepeating(std::chrono::milliseconds interval,
                                                          std::function<void()> work) = 0;
};
