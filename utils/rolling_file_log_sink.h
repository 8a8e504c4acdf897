// Log sink that appends lines to a size-limited file with numbered backups (path.1 .. path.N).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "utils/log_sink.h"
#include "utils/posix/mutex.h"

class RollingFileLogSink : public ILogSink {
public:
    RollingFileLogSink();
    ~RollingFileLogSink() override;

    // Opens the file for appending (created 0640) and writes its "Version: " line; true when
    // the sink is ready. maxSize is decimal: "5000KB" is 5,000,000 bytes.
    bool configure(const char* path, const char* maxSize, int fileCount);
    bool configure(const std::string& path, const std::string& maxSize, int fileCount);

    // Deletes path.N, moves path.i to path.i+1 and the file itself to path.1.
    void rollFiles();

    void log(LogMessage* message) override;
    uint64_t getLogCount() override { return logCount.load(); }
    void setLogCount(uint64_t count) override { logCount.store(count); }
    int getLogSinkIndex() override { return LOG_SINK_ROLLING_FILE; }

    bool isEnabled() const { return enabled.load(); }
    // Permissions of the files the sink creates (0640 unless set); an existing file with wider
    // permissions is narrowed to them when opened. Set before configure.
    void setFileMode(unsigned mode) { fileMode = mode; narrowMode = true; }
    uint64_t getMaxSize() const { return maxSize; }

    // The leading run of digits times the unit ("K", "M", "G", any case; decimal).
    static uint64_t parseSize(const char* text);
    static std::string headerLine();

private:
    bool openFile();
    void closeFile();
    bool writeAll(const std::string& text);

    Mutex configureMutex;
    std::atomic<int> writers{0};
    std::atomic<bool> enabled{false};
    int fd = -1;
    uint64_t fileSize = 0;  // current write position
    bool fileError = false;
    bool cutLine = false;  // a cut-off line could not be taken back: the next one starts on a new line
    int fileCount = 0;
    unsigned fileMode = 0640;
    bool narrowMode = false;
    uint64_t maxSize = 0;
    std::string path;
    std::atomic<uint64_t> logCount{0};
};
