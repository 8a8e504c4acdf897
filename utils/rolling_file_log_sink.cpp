#include "utils/rolling_file_log_sink.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <thread>

#include "utils/file_system_path.h"
#include "utils/log_line.h"
#include "utils/version.h"

RollingFileLogSink::RollingFileLogSink() = default;

RollingFileLogSink::~RollingFileLogSink() {
    enabled.store(false);
    while (writers.load() > 0) std::this_thread::yield();
    closeFile();
}

uint64_t RollingFileLogSink::parseSize(const char* text) {
    if (!text) return 0;
    uint64_t number = 0;
    const char* p = text;
    for (; std::isdigit(static_cast<unsigned char>(*p)); ++p) {
        const uint64_t digit = static_cast<uint64_t>(*p - '0');
        number = number > (UINT64_MAX - digit) / 10 ? UINT64_MAX : number * 10 + digit;
    }
    for (; *p; ++p) {
        if (std::isdigit(static_cast<unsigned char>(*p)) || *p == ' ') continue;
        uint64_t unit = 1;
        switch (*p) {
            case 'K': case 'k': unit = 1000ULL; break;
            case 'M': case 'm': unit = 1000000ULL; break;
            case 'G': case 'g': unit = 1000000000ULL; break;
            default: break;
        }
        return number > UINT64_MAX / unit ? UINT64_MAX : number * unit;
    }
    return number;
}

std::string RollingFileLogSink::headerLine() { return std::string("Version: ") + VELMORA_LIBRARY_VERSION + "\n"; }

bool RollingFileLogSink::configure(const std::string& newPath, const std::string& size, int count) {
    return configure(newPath.c_str(), size.c_str(), count);
}

bool RollingFileLogSink::configure(const char* newPath, const char* size, int count) {
    std::lock_guard<Mutex> guard(configureMutex);
    enabled.store(false);
    while (writers.load() > 0) std::this_thread::yield();

    path = newPath ? newPath : "";
    maxSize = parseSize(size);
    fileCount = count;

    if (!openFile()) {
        std::cout << "File not found." << std::endl;
    } else if (writeAll(headerLine())) {
        enabled.store(true);
    }
    return enabled.load();
}

bool RollingFileLogSink::openFile() {
    // Whatever file was open before is closed: the sink writes to one file only.
    closeFile();
    if (path.empty()) return false;
    // The agent's log may hold identifiers: owner read-write, group read, nobody else.
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, static_cast<mode_t>(fileMode));
    if (fd < 0) return false;
    struct stat st;
    const bool statted = ::fstat(fd, &st) == 0;
    fileSize = statted ? static_cast<uint64_t>(st.st_size) : 0;
    if (narrowMode && statted && (st.st_mode & 0777 & ~fileMode) != 0) ::fchmod(fd, static_cast<mode_t>(fileMode));
    fileError = false;
    cutLine = false;
    return true;
}

void RollingFileLogSink::closeFile() {
    if (fd >= 0) ::close(fd);
    fd = -1;
    fileSize = 0;
    fileError = false;
}

bool RollingFileLogSink::writeAll(const std::string& text) {
    if (fd < 0 || fileError) return false;
    // One write per text: when the disk fills up, what got in is cut off again, so no part of a
    // line stays to be joined to the next one.
    std::string joined;
    if (cutLine) joined = "\n" + text;
    const std::string& out = cutLine ? joined : text;
    ssize_t n = -1;
    do {
        n = ::write(fd, out.data(), out.size());
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(out.size())) {
        fileSize += out.size();
        cutLine = false;
        return true;
    }
    if (n > 0) {
        if (::ftruncate(fd, static_cast<off_t>(fileSize)) != 0) {
            fileSize += static_cast<uint64_t>(n);  // what stays counts toward the file's size
            cutLine = true;
        }
    }
    fileError = true;
    return false;
}

void RollingFileLogSink::rollFiles() {
    if (fileCount < 1) return;
    FileSystemPath oldest(path + "." + std::to_string(fileCount));
    if (oldest.exists()) oldest.deleteFile();
    for (int i = fileCount - 1; i >= 1; --i) {
        const std::string from = path + "." + std::to_string(i);
        if (FileSystemPath(from).exists()) ::rename(from.c_str(), (path + "." + std::to_string(i + 1)).c_str());
    }
    if (FileSystemPath(path).exists()) ::rename(path.c_str(), (path + ".1").c_str());
}

void RollingFileLogSink::log(LogMessage* message) {
    ++writers;
    if (!enabled.load() || !message) {
        --writers;
        return;
    }
    const std::string line = T::formatLogLine(*message);

    if (fd >= 0 && fileSize + line.size() <= maxSize) {
        // A failed write (a full disk, say) loses that line only: the next line tries again,
        // and the file is never rolled for it, so the history is kept.
        fileError = false;
        if (writeAll(line)) ++logCount;
    } else {
        closeFile();
        rollFiles();
        if (!openFile()) {
            enabled.store(false);  // stays off until the next configure
        } else if (writeAll(headerLine() + line)) {
            ++logCount;
        }
    }
    --writers;
}
