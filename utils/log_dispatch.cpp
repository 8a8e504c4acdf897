/*
 * Routes log records from producer threads to sinks through a bounded pool of records. Producers
 * take a free record, fill it and queue it on pending_. The dispatch thread pops each record,
 * hands it to every sink whose per-source level admits it, and recycles it into free_. The source
 * table is guarded by a reader/writer protocol: readers count in busy_, and writers announce
 * themselves in reconfiguring_, take registrationLock_ and wait for busy_ to reach zero. queued_
 * and handled_ let drain wait for earlier records, and shutdown releases every waiter before
 * joining the thread and freeing the records.
 */
#include "utils/log_dispatch.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>

// Initialised ahead of other units' statics, so it is destroyed after the exit handler that a
// dispatcher made during their static initialisation registers (that handler reads it).
__attribute__((init_priority(101))) std::shared_ptr<LogDispatch> logCentral;

namespace {

// Every wait on a condition is bounded by this slice, so a missed notification or a stop is
// noticed within 10 ms.
constexpr auto kSlice = std::chrono::milliseconds(10);

// Dispatchers whose table the calling thread is changing (a writer may log or read levels
// without waiting for itself).
thread_local const LogDispatch* tlsWriter = nullptr;
// Counts nested beginWrite calls on this thread; tlsWriter is cleared once the count returns to
// zero.
thread_local int tlsWriterDepth = 0;

// However many dispatchers are built, only one exit handler is registered.
std::once_flag atexitOnce;

}  // namespace

LogDispatch::LogDispatch() : HighPriorityThread(nullptr) {
    // Fills the pool up to the queue's capacity, which is 256 records. A record that cannot be
    // pushed is deleted.
    for (int i = 0; i < free_.capacity(); ++i) {
        LogMessage* record = new LogMessage();
        if (!free_.push(record)) {
            delete record;
            break;
        }
    }
    // Stop logging before the objects the sinks use are destroyed at exit.
    std::call_once(atexitOnce, [] { std::atexit([] { LogDispatch::shutdownCentral(); }); });
    try {
        start();
    } catch (const T::Exception& e) {
        // Without its thread the dispatcher never runs and every record is dropped.
        std::fprintf(stderr, "Log dispatcher thread not started: %s\n", e.what());
        return;
    }
    // Waits at most five seconds for the start signal. dispatching_ turns on only if the thread is
    // running by then. While it is off, getLogLevel reports LL_OFF and queueRecord deletes any
    // record the queue refuses.
    struct timeval fiveSeconds = {5, 0};
    started.wait(&fiveSeconds);
    if (Thread::isRunning()) dispatching_.store(true);
}

LogDispatch::~LogDispatch() { shutdown(); }

void LogDispatch::shutdownCentral() {
    // The exchange hands the dispatcher to exactly one caller; later callers find logCentral
    // empty.
    std::shared_ptr<LogDispatch> central = std::atomic_exchange(&logCentral, std::shared_ptr<LogDispatch>());
    if (central) central->shutdown();
}

void LogDispatch::shutdown() {
    std::lock_guard<std::mutex> guard(shutdownLock_);
    // The exchange turns repeat calls into no-ops, and shutdownLock_ makes a concurrent second
    // call wait until the first one has finished.
    if (shutDown_.exchange(true)) return;
    // dispatching_ is cleared first and pending_ closed, so new records are refused. Every
    // condition is then notified, so threads waiting in slices recheck and bail out.
    dispatching_.store(false);
    pending_.close();
    requestStop();
    {
        std::lock_guard<std::mutex> lock(wakeMutex_);
        wake_.notify_all();
    }
    {
        std::lock_guard<std::mutex> lock(freeMutex_);
        freeAvailable_.notify_all();
    }
    {
        std::lock_guard<std::mutex> lock(reconfigMutex_);
        reconfigDone_.notify_all();
    }
    {
        std::lock_guard<std::mutex> lock(readerMutex_);
        readerDone_.notify_all();
    }
    // The thread delivers what is already queued, then ends.
    if (!onDispatchThread()) Thread::wait();
    // free_ is closed before it is emptied, so that recycle's pushes fail and, with shutDown_ set,
    // recycle deletes the record instead.
    free_.close();
    // Records still pending after the thread ends are marked done and deleted without being
    // delivered.
    while (LogMessage* record = pending_.pop()) {
        record->markDone();
        delete record;
    }
    while (LogMessage* record = free_.pop()) delete record;
    std::lock_guard<Mutex> sinks(sinkLock_);
    for (auto& sink : sinks_) sink.reset();
}

bool LogDispatch::drainCentral(std::chrono::milliseconds bound) {
    std::shared_ptr<LogDispatch> central = std::atomic_load(&logCentral);
    return !central || central->drain(bound);
}

bool LogDispatch::drain(std::chrono::milliseconds bound) {
    // The dispatch thread delivers the queue itself: waiting there would wait for nothing.
    if (onDispatchThread()) return false;
    // A snapshot of the count: records queued after this point are not waited for.
    const uint64_t target = queued_.load();
    const auto deadline = std::chrono::steady_clock::now() + bound;
    wakeDispatcher();
    // handled_ counts both delivered records and refused ones, so a refused record never stalls
    // the wait.
    while (handled_.load() < target) {
        if (!dispatching_.load()) return false;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return false;
        // Each delivered record notifies the free-record condition; the slice covers a missed one.
        std::unique_lock<std::mutex> lock(freeMutex_);
        freeAvailable_.wait_until(lock, std::min(deadline, now + kSlice));
    }
    return true;
}

bool LogDispatch::onDispatchThread() const {
    // The id stays 0 until run() stores it, so before then no thread counts as the dispatch
    // thread.
    const pthread_t id = dispatchThread_.load();
    return id != 0 && pthread_equal(id, pthread_self());
}

bool LogDispatch::inWriter() const { return tlsWriter == this && tlsWriterDepth > 0; }

bool LogDispatch::isRunning() { return dispatching_.load(); }

uint64_t LogDispatch::getLogCount() { return delivered_.load(); }

void LogDispatch::setLogCount(uint64_t count) { delivered_.store(count); }

LogMessage* LogDispatch::takeFreeRecord(bool mayWait) {
    for (;;) {
        // With mayWait set, the loop waits in slices until a record is recycled, and returns null
        // once the dispatcher stops.
        if (LogMessage* record = free_.pop()) return record;
        if (!mayWait) return nullptr;
        {
            std::unique_lock<std::mutex> lock(freeMutex_);
            freeAvailable_.wait_for(lock, kSlice);
        }
        if (!dispatching_.load()) return nullptr;
    }
}

bool LogDispatch::queueRecord(LogMessage* record) {
    // Counted before the push, so that a drain never sees a record handled but not queued.
    queued_.fetch_add(1);
    // The push is retried for as long as the dispatcher runs, so a full queue makes producers spin
    // here.
    while (!pending_.push(record)) {
        if (!dispatching_.load()) {
            // Counted as handled so that a drain waiting for this record still finishes.
            handled_.fetch_add(1);
            record->reset();
            delete record;
            return false;
        }
    }
    return true;
}

void LogDispatch::wakeDispatcher() {
    // A notification is sent only when the thread is asleep. run() sets sleeping_ under wakeMutex_
    // and rechecks the queue before waiting, and its one-second timeout bounds any miss.
    if (sleeping_.load()) {
        std::lock_guard<std::mutex> lock(wakeMutex_);
        wake_.notify_one();
    }
}

bool LogDispatch::enterReader() {
    // A writer that reads on its own thread must not wait for itself. busy_ is still raised so
    // that leaveReader stays balanced.
    if (inWriter()) {
        busy_.fetch_add(1);
        return true;
    }
    for (;;) {
        // The reader holds off while a writer is announced. After raising busy_ it checks again:
        // if a writer appeared in between, it backs out and notifies, so a writer never runs
        // alongside a reader it missed.
        if (reconfiguring_.load() > 0) {
            {
                std::unique_lock<std::mutex> lock(reconfigMutex_);
                if (reconfiguring_.load() > 0) reconfigDone_.wait_for(lock, kSlice);
            }
            if (!dispatching_.load()) return false;
            continue;
        }
        busy_.fetch_add(1);
        if (reconfiguring_.load() > 0) {
            leaveReader(true);
            continue;
        }
        return true;
    }
}

void LogDispatch::leaveReader(bool notify) {
    busy_.fetch_sub(1);
    if (notify) {
        std::lock_guard<std::mutex> lock(readerMutex_);
        readerDone_.notify_all();
    }
}

bool LogDispatch::beginWrite() {
    // reconfiguring_ is raised before taking the lock, so new readers hold off while this writer
    // waits for the lock.
    reconfiguring_.fetch_add(1);
    registrationLock_.lock();
    // Nested writes on this thread already own the table.
    if (inWriter()) {
        ++tlsWriterDepth;
        return true;
    }
    // Waits in slices until the readers already inside have left.
    while (busy_.load() > 0) {
        {
            std::unique_lock<std::mutex> lock(readerMutex_);
            if (busy_.load() > 0) readerDone_.wait_for(lock, kSlice);
        }
        // Gives up when the dispatcher has stopped while readers remain. It undoes its
        // announcement and wakes any readers that are waiting on it.
        if (busy_.load() > 0 && !dispatching_.load()) {
            registrationLock_.unlock();
            reconfiguring_.fetch_sub(1);
            std::lock_guard<std::mutex> lock(reconfigMutex_);
            reconfigDone_.notify_all();
            return false;
        }
    }
    tlsWriter = this;
    tlsWriterDepth = 1;
    return true;
}

void LogDispatch::endWrite() {
    // Only the outermost endWrite clears the thread's writer mark. Each call undoes one
    // beginWrite's lock and count.
    if (tlsWriter == this && --tlsWriterDepth <= 0) {
        tlsWriterDepth = 0;
        tlsWriter = nullptr;
    }
    registrationLock_.unlock();
    reconfiguring_.fetch_sub(1);
    std::lock_guard<std::mutex> lock(reconfigMutex_);
    reconfigDone_.notify_all();
}

namespace {

// Ends a write on every path out of a writer operation.
class WriteScope {
public:
    WriteScope(bool ok, std::function<void()> end) : ok_(ok), end_(std::move(end)) {}
    ~WriteScope() {
        // The end action runs only when ok was set.
        if (ok_) end_();
    }

private:
    bool ok_;
    std::function<void()> end_;
};

}  // namespace

int LogDispatch::registerSource(LogSourceInfo& info) {
    if (!beginWrite()) return -1;
    // The scope ends the write on every return path, including an exception from setSeverity.
    WriteScope scope(true, [this] { endWrite(); });
    sources_.push_back(info);
    // The index is also the entry's position in sources_, because each registration appends
    // exactly one entry.
    const int index = nextIndex_++;
    setSeverity(index);
    return index;
}

void LogDispatch::updateSource(int source, LogSourceInfo& info) {
    if (!beginWrite()) return;
    WriteScope scope(true, [this] { endWrite(); });
    // The range is checked inside the write, so the scope still ends it when the index is bad.
    if (source < 0 || source >= static_cast<int>(sources_.size())) return;
    LogSourceInfo& entry = sources_[source];
    entry.module = info.module;
    entry.sinks = info.sinks;
    entry.level = info.level;
    for (int i = 0; i < kLogSinkCount; ++i) entry.sinkLevels[i] = info.sinkLevels[i];
    setSeverity(source);
}

bool LogDispatch::recomputeAll() {
    if (!beginWrite()) return false;
    WriteScope scope(true, [this] { endWrite(); });
    for (int i = 0; i < static_cast<int>(sources_.size()); ++i) setSeverity(i);
    return true;
}

int LogDispatch::getLogLevel(int source) {
    if (!dispatching_.load()) return LL_OFF;
    if (!enterReader()) return LL_OFF;
    int level = LL_OFF;
    if (source >= 0 && source < static_cast<int>(sources_.size())) level = sources_[source].level;
    // Notifies only when a writer is announced and may be waiting for busy_ to drop.
    leaveReader(reconfiguring_.load() > 0);
    return level;
}

void LogDispatch::attach(std::shared_ptr<ILogSink>& sink) {
    if (!sink) return;
    const int index = sink->getLogSinkIndex();
    if (index < 0 || index >= kLogSinkCount) return;
    std::shared_ptr<ILogSink> previous;
    std::lock_guard<Mutex> guard(sinkLock_);
    // The old sink moves into previous. The guard is destroyed first, so the old sink is released
    // after sinkLock_ is unlocked.
    previous.swap(sinks_[index]);
    sinks_[index] = sink;
}

void LogDispatch::detach(std::shared_ptr<ILogSink>& sink) {
    if (!sink) return;
    const int index = sink->getLogSinkIndex();
    if (index < 0 || index >= kLogSinkCount) return;
    std::lock_guard<Mutex> guard(sinkLock_);
    // Empties the slot of the sink's index, whichever sink currently holds it.
    sinks_[index].reset();
}

void LogDispatch::deliver(LogMessage* record) {
    // The levels are taken as a reader; the sinks are called outside the table protocol, so a
    // sink that logs, reads a level or registers a source never waits for this thread.
    int levels[kLogSinkCount];
    bool known = false;
    if (enterReader()) {
        // The levels are copied under the reader protocol. No notification is sent here, because
        // recycle notifies readerDone_ anyway.
        const int index = record->sourceIndex;
        if (index >= 0 && index < static_cast<int>(sources_.size())) {
            for (int i = 0; i < kLogSinkCount; ++i) levels[i] = sources_[index].sinkLevels[i];
            known = true;
        }
        leaveReader(false);
    }
    if (known) {
        std::lock_guard<Mutex> guard(sinkLock_);
        for (int i = 0; i < kLogSinkCount; ++i) {
            // A sink gets a record only if its level is at least the record's level; a sink at
            // level 3 skips a record at level 4.
            if (levels[i] < record->level) continue;
            // The local copy keeps the sink alive during the call, even if it is detached
            // meanwhile.
            std::shared_ptr<ILogSink> sink = sinks_[i];
            if (!sink) continue;
            try {
                sink->log(record);
            } catch (...) {
                // A failing sink must not end the dispatch thread.
            }
            // Counted per sink, so one record sent to three sinks adds 3.
            delivered_.fetch_add(1);
        }
    }
    // Counted even for an unknown source, so drain targets are still reached.
    handled_.fetch_add(1);
    recycle(record);
}

void LogDispatch::recycle(LogMessage* record) {
    record->markDone();
    record->reset();
    // While the pool is full, the push is retried every 100 µs. After shutdown the record is
    // deleted instead.
    while (!free_.push(record)) {
        if (shutDown_.load()) {
            delete record;
            record = nullptr;
            break;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    {
        std::lock_guard<std::mutex> lock(freeMutex_);
        freeAvailable_.notify_all();
    }
    std::lock_guard<std::mutex> lock(readerMutex_);
    readerDone_.notify_all();
}

void* LogDispatch::run() {
    // Stored so that onDispatchThread recognises this thread.
    dispatchThread_.store(pthread_self());
    for (;;) {
        if (pending_.size() == 0) {
            // A stop is honoured only once pending_ is empty, so records already queued are
            // delivered before the thread ends.
            if (isStopRequested()) return nullptr;
            std::unique_lock<std::mutex> lock(wakeMutex_);
            sleeping_.store(true);
            // The queue is rechecked under wakeMutex_ after sleeping_ is set, so a push that
            // happened just before is not slept through.
            if (pending_.size() == 0 && !isStopRequested()) wake_.wait_for(lock, std::chrono::seconds(1));
            sleeping_.store(false);
            continue;
        }
        while (LogMessage* record = pending_.pop()) deliver(record);
    }
}
