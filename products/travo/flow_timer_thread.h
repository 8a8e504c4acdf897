// The common body of the flow timer threads: a Thread with its own I/O loop and one periodic
// timer that calls a registered handler after every completion, the cancelling one included.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <system_error>

#include "utils/log_source.h"
#include "utils/posix/thread.h"
#include "utils/tasio.h"

class flowTimerThread : public Thread {
public:
    typedef void (*TickHandler)(void* context);

    // The log texts of one timer class; runText may be null (no line when the body starts).
    struct Texts {
        const char* startText;
        const char* runText;
        const char* cancelText;
    };

    // name names the thread; logSource must outlive the object.
    flowTimerThread(const char* name, std::chrono::milliseconds period, LogSource& logSource, const Texts& texts);
    // Stops the thread when the owner has not.
    ~flowTimerThread() override;

    // Stores the handler and its context, replacing any earlier pair.
    void registerTickHandler(TickHandler handler, void* context);
    // Logs the start text and starts the thread; throws Thread::Exception when it runs. True.
    bool start();
    // Asks the body to end, cancels the timer, stops the loop and joins the thread. On the timer
    // thread itself (a handler that stops its own timer) it does not join: the body ends after
    // the handler returns. Holds no lock while it waits.
    void stop() override;
    bool running();
    void* run() override;

    // Timer completion: re-arms on success, logs the cancel text otherwise; then the handler.
    void timeoutCallback(const std::error_code& ec);

    std::chrono::milliseconds getPeriod() const { return period_; }

private:
    void arm();

    const std::chrono::milliseconds period_;
    LogSource& log_;
    const Texts texts_;
    std::mutex handlerLock_;
    TickHandler tickHandler = nullptr;
    void* tickContext = nullptr;
    std::shared_ptr<T::Asio::io_service> ioService;
    std::unique_ptr<T::Asio::timer_base> tickTimer;
};
