// The process-wide log dispatcher: a pool of 256 records, a lock-free pending queue, and a
// high-priority thread that delivers each record to up to six sinks by per-source, per-sink level.
//
// Lifetime: LogInit creates it in logCentral; LogDispatch::shutdownCentral() stops it explicitly
// at the end of the program (sources keep references, so static destruction alone is unordered).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "utils/lockless_queue.h"
#include "utils/log_level.h"
#include "utils/log_message.h"
#include "utils/log_rules.h"
#include "utils/log_sink.h"
#include "utils/log_source.h"
#include "utils/posix/mutex.h"
#include "utils/posix/thread.h"

namespace T {
class JsonWrapper;
}

class LogDispatch : public HighPriorityThread {
public:
    LogDispatch();
    ~LogDispatch() override;

    void* run() override;

    // Records handed to sinks (one per record and sink).
    virtual uint64_t getLogCount();
    virtual void setLogCount(uint64_t count);
    // The level of a registered source; -1 for an unknown index or while stopping.
    virtual int getLogLevel(int source);
    // Appends the source to the table and computes its levels; its index, or -1 when stopping.
    virtual int registerSource(LogSourceInfo& info);
    // Recomputes one entry's levels from the rules and per-sink defaults (with a writer's rights).
    virtual void setSeverity(int source);
    virtual void updateSource(int source, LogSourceInfo& info);
    // The dispatcher's own running flag (set once its thread has started, cleared at shutdown).
    bool isRunning() override;
    // Stores the sink in the slot of its index, replacing any; null sinks and bad indexes are ignored.
    virtual void attach(std::shared_ptr<ILogSink>& sink);
    virtual void detach(std::shared_ptr<ILogSink>& sink);
    // Log rules and per-sink default levels; each recomputes every source.
    virtual bool configure(T::JsonWrapper& rules);
    virtual bool configure(std::string& rules);
    virtual bool configure(std::shared_ptr<ILogSink>& sink, LogLevel level);
    virtual bool configure(ILogSink* sink, LogLevel level);
    virtual bool configure(LogLevel level);
    virtual bool reset();

    // Stops the dispatcher: no more records are taken, the thread is joined, waiting producers
    // are released and the sinks are detached. Idempotent; the destructor calls it.
    void shutdown();
    // Shuts down the dispatcher in logCentral and empties logCentral.
    static void shutdownCentral();
    // Waits until every record queued before the call has been handed to the sinks, for at most
    // `bound`. False at the bound, when the dispatcher does not run, and on the dispatch thread.
    bool drain(std::chrono::milliseconds bound);
    // drain() on the dispatcher in logCentral; true when there is none.
    static bool drainCentral(std::chrono::milliseconds bound);

    // Free records in the pool (for tests and diagnostics).
    int freeRecords() { return free_.size(); }

    // Used by LogSource.
    LogMessage* takeFreeRecord(bool mayWait);
    bool queueRecord(LogMessage* record);
    void wakeDispatcher();
    // True when called on the dispatch thread.
    bool onDispatchThread() const;
    // True when the calling thread is inside a table change of this dispatcher.
    bool inWriter() const;

protected:
    // Writer side of the table protocol: excludes readers (the dispatch thread and getLogLevel
    // callers). beginWrite returns false when the dispatcher stops meanwhile.
    bool beginWrite();
    void endWrite();
    // Recomputes every registered source as one writer operation.
    bool recomputeAll();

    LocklessQueue<LogMessage> pending_{8};
    LocklessQueue<LogMessage> free_{8};

    Mutex registrationLock_;
    std::vector<LogSourceInfo> sources_;
    int nextIndex_ = 0;
    std::atomic<int> busy_{0};
    std::atomic<int> reconfiguring_{0};

    Mutex sinkLock_;
    std::shared_ptr<ILogSink> sinks_[kLogSinkCount];

    Mutex rulesLock_;
    std::vector<LogRule> rules_;
    int defaultLevels_[kLogSinkCount] = {-1, -1, -1, -1, -1, -1};
    bool defaultConfigured_[kLogSinkCount] = {false, false, false, false, false, false};

private:
    bool enterReader();
    void leaveReader(bool notify);
    void deliver(LogMessage* record);
    void recycle(LogMessage* record);

    std::atomic<bool> dispatching_{false};
    std::mutex wakeMutex_;
    std::condition_variable wake_;
    std::mutex freeMutex_;
    std::condition_variable freeAvailable_;
    std::mutex reconfigMutex_;
    std::condition_variable reconfigDone_;
    std::mutex readerMutex_;
    std::condition_variable readerDone_;
    std::atomic<uint64_t> delivered_{0};
    // Records counted when queued and when done with (delivered, or refused by the queue).
    std::atomic<uint64_t> queued_{0};
    std::atomic<uint64_t> handled_{0};

    std::atomic<bool> sleeping_{false};
    std::atomic<pthread_t> dispatchThread_{0};
    std::atomic<bool> shutDown_{false};
    std::mutex shutdownLock_;
};

// The process-wide dispatcher (filled by LogInit).
extern std::shared_ptr<LogDispatch> logCentral;
