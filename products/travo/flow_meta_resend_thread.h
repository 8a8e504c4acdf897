// Timer thread that drives the re-sending of unacknowledged UDP flow metadata (every 250 ms).
#pragma once

#include <chrono>
#include <system_error>

#include "products/travo/flow_timer_thread.h"

class flowMetaResendThread : public flowTimerThread {
public:
    static constexpr std::chrono::milliseconds kPeriod{250};

    flowMetaResendThread();

    // Stores the handler and its context; called before every start().
    void registerflowMetaResendHandler(void (*handler)(void*), void* context) { registerTickHandler(handler, context); }
    void flowMetaResendGCTimeoutCallback(const std::error_code& ec) { timeoutCallback(ec); }
};
