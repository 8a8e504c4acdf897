/*
 * Keeps one agent per network namespace with an exclusive flock on a file named after the
 * namespace's device and inode. acquire drops any held lock, builds the file name, then has
 * openFolder walk the lock folder from "/" one component at a time, opening each with openat and
 * O_NOFOLLOW and checking its owner and write bits. The lock file is then opened relative to that
 * folder's descriptor, so a component replaced by a link is refused at open. The open descriptor
 * is the lock itself; release closes it, and the destructor calls release.
 */
#include "platform/linux/system/agent_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <sstream>
#include <utility>
#include <vector>

#include "utils/exception.h"

namespace {

// Splits on '/' and drops empty parts, so "/run//x/" gives {"run","x"} and "/" gives none.
std::vector<std::string> components(const std::string& path) {
    std::vector<std::string> parts;
    std::istringstream in(path);
    std::string part;
    while (std::getline(in, part, '/')) {
        if (!part.empty()) parts.push_back(part);
    }
    return parts;
}

// Why a folder on the way to the locks is not safe, or empty: nobody but root and the owner may
// replace what lies below it.
std::string unsafeFolder(const struct stat& st, uid_t owner, bool last) {
    if (!S_ISDIR(st.st_mode)) return "not a folder";
    // The lock folder itself must belong to the owner, while folders above it may also belong to
    // root. With owner 1000, a root-owned /run passes but a root-owned lock folder fails.
    if (st.st_uid != owner && (last || st.st_uid != 0)) {
        return "owned by uid " + std::to_string(st.st_uid) + ", not by uid " + std::to_string(owner);
    }
    bool sticky = (st.st_mode & S_ISVTX) != 0;
    // Group or other write access is refused, except on sticky folders above the lock folder such
    // as a 1777 /tmp, where others cannot rename entries they do not own.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (last || !sticky)) return "writable by group or others";
    return std::string();
}

}  // namespace

AgentLock::AgentLock(std::string folder, uid_t owner) : folder_(std::move(folder)), owner_(owner) {
    // Adds a trailing slash so that folder_ + name in acquire forms a path; an empty folder
    // becomes "/".
    if (folder_.empty() || folder_.back() != '/') folder_ += '/';
}

AgentLock::~AgentLock() { release(); }

std::string AgentLock::fileNameForThisNamespace(std::string& error) {
    struct stat st {};
    // The device and inode of /proc/self/ns/net identify the namespace, so processes in the same
    // namespace build the same name.
    if (::stat("/proc/self/ns/net", &st) != 0) {
        error = "cannot identify the network namespace: " + getErrnoString(errno);
        return std::string();
    }
    return "agent-net-" + std::to_string(st.st_dev) + "-" + std::to_string(st.st_ino) + ".lock";
}

// Walks from "/" to the folder without following links, checking each step; makes the last one
// when it is missing. The folder's descriptor, or -1 with `error` set.
int AgentLock::openFolder(std::string& error) const {
    std::vector<std::string> parts = components(folder_);
    const bool dotted = std::any_of(parts.begin(), parts.end(), [](const std::string& p) { return p == "." || p == ".."; });
    // Relative paths and dot components are refused before any open, so the walk covers exactly
    // the components it checks.
    if (folder_[0] != '/' || dotted) {
        error = "lock folder " + folder_ + " is not usable: not an absolute path without '.' or '..'";
        return -1;
    }
    std::string walked = "/";
    // The root itself is checked in the first pass; if this open failed, that pass reports its
    // errno.
    int dir = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (size_t i = 0;; ++i) {
        const bool last = i == parts.size();
        const std::string what = last ? "lock folder " : "folder above the lock folder ";
        struct stat st {};
        // One reason string covers three failures: the open of this step, fstat on it, or the
        // owner and mode check.
        std::string why = dir < 0 ? "cannot open it: " + getErrnoString(errno)
                          : ::fstat(dir, &st) != 0 ? getErrnoString(errno)
                                                   : unsafeFolder(st, owner_, last);
        if (!why.empty()) {
            if (dir >= 0) ::close(dir);
            error = what + walked + " is not usable: " + why;
            return -1;
        }
        if (last) return dir;
        const char* name = parts[i].c_str();
        walked += parts[i] + "/";
        const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        int next = ::openat(dir, name, flags);
        // Only the final component is made when missing. A missing folder higher up leaves next at
        // -1, and the next pass reports it as an open failure.
        if (next < 0 && errno == ENOENT && i + 1 == parts.size()) {
            bool made = ::mkdirat(dir, name, 0755) == 0;
            // EEXIST means another process made it meanwhile; the reopen below opens it, and the
            // next pass checks it like any other.
            if (!made && errno != EEXIST) {
                error = "cannot make the lock folder " + walked + ": " + getErrnoString(errno);
                ::close(dir);
                return -1;
            }
            next = ::openat(dir, name, flags);
            if (made && next >= 0) ::fchmod(next, 0755);  // whatever the umask: the control socket's users pass
        }
        // ELOOP comes from O_NOFOLLOW meeting a link, and ENOTDIR from a non-folder; fstatat
        // without following tells the two apart for the message.
        if (next < 0 && (errno == ELOOP || errno == ENOTDIR)) {
            struct stat link {};
            bool isLink = ::fstatat(dir, name, &link, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(link.st_mode);
            error = std::string(i + 1 == parts.size() ? "lock folder " : "folder above the lock folder ") + walked +
                    " is not usable: " + (isLink ? "a symbolic link" : "not a folder");
            ::close(dir);
            return -1;
        }
        // close can change errno, so errno is saved and restored for the next pass to report when
        // next is -1.
        int err = errno;
        ::close(dir);
        errno = err;
        dir = next;
    }
}

// Any lock already held is released first, so a failed acquire leaves nothing held.
bool AgentLock::acquire(std::string& error) {
    release();
    std::string name = fileNameForThisNamespace(error);
    if (name.empty()) return false;
    int dir = openFolder(error);
    if (dir < 0) return false;
    const std::string path = folder_ + name;
    // Mode 0600 applies only when the file is created; an existing file is checked below.
    // O_NOFOLLOW refuses a link at the name itself.
    int fd = ::openat(dir, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    int err = errno;
    struct stat st {};
    // When the open failed, fstatat without following looks at what lies at the name, so a link or
    // another file type is reported instead of a bare errno.
    const bool there = fd < 0 && ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (there && S_ISLNK(st.st_mode)) {
        error = "lock file " + path + " is not usable: a symbolic link";
    } else if (there && !S_ISREG(st.st_mode)) {
        error = "lock file " + path + " is not usable: not a regular file";
    } else if (fd < 0) {
        error = "cannot open " + path + ": " + getErrnoString(err);
    } else if (::fstat(fd, &st) != 0) {
        error = "cannot read the status of " + path + ": " + getErrnoString(errno);
    } else if (!S_ISREG(st.st_mode)) {
        error = "lock file " + path + " is not usable: not a regular file";
    } else if (st.st_uid != owner_) {
        error = "lock file " + path + " is not usable: owned by uid " + std::to_string(st.st_uid) + ", not by uid " +
                std::to_string(owner_);
    } else if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        // flock needs no more than a descriptor open for reading
        error = "lock file " + path + " is not usable: open to group or others";
    } else if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        err = errno;
        // EWOULDBLOCK from LOCK_NB means another open file description already holds the lock.
        error = err == EWOULDBLOCK ? "another agent runs in this network namespace (" + path + " is locked)"
                                   : "cannot lock " + path + ": " + getErrnoString(err);
    } else {
        ::close(dir);
        // The folder descriptor is closed, but the file's is kept; the flock lasts as long as fd_
        // stays open.
        fd_ = fd;
        return true;
    }
    if (fd >= 0) ::close(fd);
    ::close(dir);
    return false;
}

void AgentLock::release() {
    if (fd_ >= 0) {
        ::close(fd_);  // the lock goes with the descriptor; the file stays for the next holder
        fd_ = -1;
    }
}
