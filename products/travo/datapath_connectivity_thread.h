// Timer thread that drives the data-path connectivity check (every 10 s).
#pragma once

#include <chrono>
#include <system_error>

#include "products/travo/flow_timer_thread.h"

class datapathConnectivityThread : public flowTimerThread {
public:
    static constexpr std::chrono::milliseconds kPeriod{10000};

    datapathConnectivityThread();

    // Stores the handler and its context; called before every start().
    void registerdatapathConnectivityCheckHandler(void (*handler)(void*), void* context) {
        registerTickHandler(handler, context);
    }
    void datapathConnectivityGCTimeoutCallback(const std::error_code& ec) { timeoutCallback(ec); }
};
