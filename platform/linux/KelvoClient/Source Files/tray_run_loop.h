// TrayRunLoop: a run loop of our own for the agent bridge when no GUI event loop serves it: one
// serial queue that runs posted work and timer ticks in order.
#pragma once

#include <memory>
#include <string>

#include "platform/linux/KelvoClient/Source Files/itray_run_loop.h"
#include "utils/linux/dispatch.h"

class TrayRunLoop : public ITrayRunLoop {
public:
    explicit TrayRunLoop(const std::string& label = "com.velmora.kelvoclient.main");
    // Runs the work already posted; pending timer ticks are dropped.
    ~TrayRunLoop() override;

    void post(std::function<void()> work) override;
    std::shared_ptr<ITrayTimer> scheduleRepeating(std::chrono::milliseconds interval,
                                                  std::function<void()> work) override;

private:
    std::shared_ptr<Dispatch::SerialQueue> queue;
};
