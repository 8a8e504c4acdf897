// Crash reporting hook of the agent: a process-wide install switch, the dump file name rule
// and the pruning that keeps the crash folder small.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "utils/posix/mutex.h"

class ICrashHandler {
public:
    virtual ~ICrashHandler() = default;
    virtual bool install() = 0;
    virtual bool remove() = 0;
    virtual bool platform_install() = 0;
    virtual bool platform_remove() = 0;
    virtual bool isInstalled() = 0;
    virtual bool manageCrashFiles() = 0;
    virtual std::string build_dump_file_name(uint64_t id, const std::string& suffix) = 0;
};

class CrashHandler : public ICrashHandler {
public:
    // Crash files kept by manageCrashFiles once the folder holds this many or more: one less.
    static constexpr size_t kMaxCrashFiles = 10;

    CrashHandler();
    ~CrashHandler() override;

    bool install() override;
    bool remove() override;
    bool platform_install() override;
    bool platform_remove() override;
    bool isInstalled() override;
    // Keeps the 9 newest regular files below the crash folder once it holds 10 or more.
    // Without a crash folder (no dump name built yet) nothing is listed or deleted.
    bool manageCrashFiles() override;
    // <application folder>/cores/ttravo-<id><suffix>, fixed by the first call.
    std::string build_dump_file_name(uint64_t id, const std::string& suffix) override;

    const std::string& getCrashFolder() const { return crashFolder; }

protected:
    // Lets tests point the pruning at a folder of their own.
    void setCrashFolder(const std::string& folder) { crashFolder = folder; }

private:
    Mutex mutex;
    std::string crashFolder;
    std::string dumpFileName;
};
