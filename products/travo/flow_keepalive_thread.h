// Timer thread that drives the keep-alive metadata of idle flows (every 5 s).
#pragma once

#include <chrono>
#include <system_error>

#include "products/travo/flow_timer_thread.h"

class flowKeepaliveThread : public flowTimerThread {
public:
    static constexpr std::chrono::milliseconds kPeriod{5000};

    flowKeepaliveThread();

    // Stores the handler and its context; called before every start().
    void registerFlowKeepaliveHandler(void (*handler)(void*), void* context) { registerTickHandler(handler, context); }
    void flowKeepaliveGCTimeoutCallback(const std::error_code& ec) { timeoutCallback(ec); }
};
