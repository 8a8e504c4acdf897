/*
 * Gives a module its handle on the central dispatcher. A source registers lazily on first use: it
 * copies logCentral and receives an index. Each log call then fills a pooled record taken from the
 * dispatcher, queues it and wakes the dispatch thread. Once registered, changes to the module or
 * sink list are pushed to the dispatcher. One recursive mutex guards registration and the module
 * and sink strings.
 */
#include "utils/log_source.h"

#include <chrono>

#include "utils/log_dispatch.h"

LogSource::LogSource(const char* module, const char* sinks) {
    if (module != nullptr) info_.module = module;
    if (sinks != nullptr) info_.sinks = sinks;
}

LogSource::~LogSource() {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    dispatch_.reset();
}

uint64_t LogSource::getLogCount() { return queued_.load(); }

void LogSource::setLogCount(uint64_t count) { queued_.store(count); }

LogLevel LogSource::getLogLevel() {
    // Registering first means a source created before the dispatcher still finds it on a later
    // call.
    if (!registered_.load() && !registerSource()) return LL_OFF;
    return dispatch_->getLogLevel(index_);
}

bool LogSource::registerSource() {
    if (registered_.load()) return true;
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    // Checked again under the lock, so two threads registering at once register the source only
    // once.
    if (registered_.load()) return true;
    std::shared_ptr<LogDispatch> central = std::atomic_load(&logCentral);
    if (!central) return false;
    dispatch_ = central;
    const int index = dispatch_->registerSource(info_);
    // A refused registration leaves the source unregistered, so the next call tries again.
    if (index < 0) return false;
    index_ = index;
    registered_.store(true);
    return true;
}

std::string LogSource::getModule() {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    return info_.module;
}

void LogSource::setModule(const std::string& module) { setModule(module.c_str()); }

void LogSource::setModule(const char* module) {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    info_.module = module != nullptr ? module : "";
    if (registered_.load()) dispatch_->updateSource(index_, info_);
}

void LogSource::setSinks(const std::string& sinks) { setSinks(sinks.c_str()); }

void LogSource::setSinks(const char* sinks) {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    info_.sinks = sinks != nullptr ? sinks : "";
    if (registered_.load()) dispatch_->updateSource(index_, info_);
}

void LogSource::log(LogLevel level, const char* file, int line, std::string&& text, bool wait) {
    // The dispatcher reference never changes once registered, so it is read without the lock.
    if (!registered_.load() && !registerSource()) return;
    LogDispatch* dispatch = dispatch_.get();
    if (!dispatch->isRunning()) return;

    // Code on the dispatch thread (a sink that logs) or inside a table change must never wait
    // for a delivery that only it could let happen.
    const bool mayWait = !dispatch->onDispatchThread() && !dispatch->inWriter();
    if (!mayWait) wait = false;

    LogMessage* record = dispatch->takeFreeRecord(mayWait);
    // A null record drops the message without queueing anything.
    if (record == nullptr) return;

    record->sourceIndex = index_;
    record->level = level;
    if (file != nullptr) record->file.assign(file);
    record->line = line;
    record->text = std::move(text);
    {
        std::lock_guard<std::recursive_mutex> guard(mutex_);
        record->module.assign(info_.module);
    }
    record->timestamp = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
    record->threadId = pthread_self();
    auto keys = LogThreadKey::current();
    if (keys && !keys->empty()) record->threadKeys = *keys;

    std::shared_ptr<std::condition_variable> completion;
    std::shared_ptr<std::atomic<bool>> done;
    // The pair is copied before queueing because reset() replaces a record's pair, and once queued
    // the record no longer belongs to this thread.
    if (wait) {
        completion = record->completion;
        done = record->done;
    }

    if (!dispatch->queueRecord(record)) return;
    dispatch->wakeDispatcher();
    queued_.fetch_add(1);

    // Polls every 10 ms on a private mutex instead of relying on the notification alone. The done
    // flag catches a markDone that ran before the wait began, and the loop gives up once the
    // dispatcher stops.
    if (wait) {
        std::mutex privateLock;
        std::unique_lock<std::mutex> lock(privateLock);
        while (!done->load()) {
            completion->wait_for(lock, std::chrono::milliseconds(10));
            if (!dispatch->isRunning()) break;
        }
    }
}
