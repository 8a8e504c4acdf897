/*
 * Runs one asio loop per object with a single timer that re-arms itself every period_. run()
 * resets the loop, holds a work guard and arms the timer. It then runs the loop until a stop is
 * requested. Each completion re-arms on success and then calls the registered handler, also after
 * a cancel.
 */
#include "products/travo/flow_timer_thread.h"

#include <sys/time.h>

#include "utils/log.h"

flowTimerThread::flowTimerThread(const char* name, std::chrono::milliseconds period, LogSource& logSource,
                                 const Texts& texts)
    : Thread(name), period_(period), log_(logSource), texts_(texts),
      ioService(std::make_shared<T::Asio::io_service>()), tickTimer(ioService->create_timer()) {}

flowTimerThread::~flowTimerThread() {
    try {
        stop();
    } catch (const std::exception& e) {
        TLOG(log_, LL_ERROR, getName() << " stop failed : " << e.what());
    }
}

void flowTimerThread::registerTickHandler(TickHandler handler, void* context) {
    std::lock_guard<std::mutex> guard(handlerLock_);
    tickHandler = handler;
    tickContext = context;
}

bool flowTimerThread::start() {
    TLOG(log_, LL_INFO, texts_.startText);
    Thread::start();
    // Returns with the body under way, so isRunning() holds for the owner's later stop.
    struct timeval timeout {5, 0};
    // The wait is bounded at 5 seconds; start() returns true whether or not it timed out.
    started.wait(&timeout);
    return true;
}

void flowTimerThread::stop() {
    // The stop is requested first, so when the stopped loop returns, the while condition ends the
    // body instead of running the loop again.
    requestStop();
    tickTimer->cancel();
    ioService->stop();
    // Joining from the timer thread would wait for its own exit, so a handler that calls stop()
    // skips the join.
    if (!isSelf()) Thread::wait();
}

bool flowTimerThread::running() { return Thread::running.load() == 1; }

void flowTimerThread::arm() {
    tickTimer->expires_from_now(period_);
    tickTimer->async_wait([this](const std::error_code& ec) { timeoutCallback(ec); });
}

void* flowTimerThread::run() {
    if (texts_.runText != nullptr) TLOG(log_, LL_INFO, texts_.runText);
    // Clears the stopped state an earlier stop() left, so the loop can run again on a restart.
    ioService->reset();
    // Keeps run() in the loop until stop(), also after the cancelled wait has completed.
    std::unique_ptr<T::Asio::work_base> work = ioService->create_work();
    arm();
    while (!isStopRequested()) ioService->run();
    return nullptr;
}

void flowTimerThread::timeoutCallback(const std::error_code& ec) {
    if (!ec) {
        // Re-arming before the handler runs measures the next period from this completion, not
        // from the handler's end.
        arm();
    } else {
        TLOG(log_, LL_INFO, texts_.cancelText << ec.message());
    }
    TickHandler handler;
    void* context;
    {
        // The pair is copied under the lock and called outside it, so a handler may call
        // registerTickHandler without deadlocking.
        std::lock_guard<std::mutex> guard(handlerLock_);
        handler = tickHandler;
        context = tickContext;
    }
    if (handler != nullptr) handler(context);
}
