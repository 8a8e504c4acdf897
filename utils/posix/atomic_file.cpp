/*
 * Replaces a file by writing a hidden temporary file beside it, syncing it and renaming it over
 * the target, so the target holds either the old or the new contents.
 */
#include "utils/posix/atomic_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string parentFolder(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    // A bare name lives in "." and "/name" lives in "/".
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string baseName(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool writeAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t put = ::write(fd, data, size);
        if (put < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += put;
        size -= static_cast<size_t>(put);
    }
    return true;
}

}  // namespace

AtomicWriteResult writeFileAtomically(const std::string& path, const void* data, size_t size) {
    AtomicWriteResult result;
    const std::string folder = parentFolder(path);
    // For example, "/etc/app.conf" gives "/etc/.app.conf.XXXXXX". Staying in the same folder keeps
    // the rename on one file system.
    std::string temp = folder + "/." + baseName(path) + ".XXXXXX";
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
        result.error = errno;
        return result;
    }
    result.opened = true;
    bool ok = ::fchmod(fd, 0644) == 0 && writeAll(fd, static_cast<const char*>(data), size) && ::fsync(fd) == 0;
    // errno is captured before close, which could overwrite it.
    int error = ok ? 0 : errno;
    // A close failure counts only if nothing failed before, so the first error is kept.
    if (::close(fd) != 0 && ok) {
        ok = false;
        error = errno;
    }
    if (ok && ::rename(temp.c_str(), path.c_str()) != 0) {
        ok = false;
        error = errno;
    }
    if (!ok) {
        ::unlink(temp.c_str());
        result.error = error;
        return result;
    }
    // The rename is only durable once the folder entry is.
    const int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A failure to open or sync the folder is not reported, and the result stays a success.
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
    return result;
}
