/*
 * Starts and stops a Runnable's worker thread. startThread launches a thread that records its own
 * id in worker_ and then calls run(). stopThread clears the running flag and joins that thread.
 * threadLock_ keeps the two from overlapping, and worker_ lets stopThread refuse a call made from
 * the worker itself, which would otherwise try to join its own thread.
 */
#include "utils/runnable.h"

#include <system_error>

#include "utils/log.h"

static LogSource logger("Runnable", nullptr);

Runnable::Runnable() {}

Runnable::~Runnable() {
    // Last resort: subclasses stop their worker in their own destructors.
    try {
        stopThread();
    } catch (const InvalidStopThreadException& e) {
        if (logger.getLogLevel() >= LL_FATAL) logger.log(LL_FATAL, __FILE__, __LINE__, e.toString(), true);
    } catch (...) {
    }
}

void Runnable::startThread() {
    std::lock_guard<std::mutex> guard(threadLock_);
    if (thread.joinable()) T_THROW(T::Exception, "Runnable started while its worker is still attached");
    running.exchange(true);
    try {
        thread = std::thread([this] {
            worker_.store(std::this_thread::get_id());
            run();
        });
    } catch (const std::system_error& e) {
        throw std::system_error(e.code(), "thread constructor failed");
    }
}

void Runnable::stopThread() {
    if (worker_.load() == std::this_thread::get_id())
        T_THROW(Runnable::InvalidStopThreadException, "cannot stop self");
    std::lock_guard<std::mutex> guard(threadLock_);
    running.exchange(false);
    if (thread.joinable()) {
        thread.join();
        // Resetting the id keeps a later thread that is given the same id from being taken for the
        // worker.
        worker_.store(std::thread::id());
    }
}
