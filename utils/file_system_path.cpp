/*
 * Wraps a path together with the stat result taken when the value is made, and adds file
 * operations on it. The lock has two layers: lock() takes one mutex shared by every value in the
 * process, then keeps creating path + ".lck" exclusively until it succeeds or runs out of time.
 * The mutex stays held while the file is held, and unlock() or the destructor removes the file and
 * releases the mutex. ListingFileSystemPath walks a folder recursively, passing a chain of visited
 * folders down the stack so that a folder reached again is not entered twice.
 */
#include "utils/file_system_path.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "utils/posix/mutex.h"

namespace {

// Held from a successful lock() to the matching unlock().
Mutex& lockMutex() {
    // One instance for the whole process, made on first use. lock() takes it before its first
    // attempt and keeps it only while locked is true.
    static Mutex mutex;
    return mutex;
}

FileSystemPath::LockClock& realClock() {
    static FileSystemPath::LockClock clock;
    return clock;
}

// Null means lock() uses realClock(). It is changed only through setLockClock.
FileSystemPath::LockClock* currentClock = nullptr;

bool isSeparator(char c) { return c == '/' || c == '\\'; }

size_t findSeparator(const std::string& text, size_t from) {
    for (size_t i = from; i < text.size(); ++i) {
        if (isSeparator(text[i])) return i;
    }
    return std::string::npos;
}

}  // namespace

time_t FileSystemPath::LockClock::now() { return ::time(nullptr); }

void FileSystemPath::LockClock::pause(unsigned millis) {
    std::this_thread::sleep_for(std::chrono::milliseconds(millis));
}

FileSystemPath::LockClock* FileSystemPath::setLockClock(LockClock* clock) {
    LockClock* previous = currentClock;
    currentClock = clock;
    return previous;
}

// The flags are read once, here. Later changes on disk show only after readStatus(), or, for
// existsFlag, after a delete through this value.
FileSystemPath::FileSystemPath(const std::string& p) : path(p) { readStatus(); }

FileSystemPath::FileSystemPath(const char* p) : path(p ? p : "") { readStatus(); }

// A copy never owns the lock: locked starts false, so only the value that took the lock removes
// the file and releases the mutex.
FileSystemPath::FileSystemPath(const FileSystemPath& other)
    : path(other.path),
      status(other.status),
      existsFlag(other.existsFlag),
      isFileFlag(other.isFileFlag),
      isDirectoryFlag(other.isDirectoryFlag),
      locked(false) {}

FileSystemPath& FileSystemPath::operator=(const FileSystemPath& other) {
    if (this == &other) return *this;
    // A value that holds the lock gives it up before it names another path.
    unlock();
    path = other.path;
    status = other.status;
    existsFlag = other.existsFlag;
    isFileFlag = other.isFileFlag;
    isDirectoryFlag = other.isDirectoryFlag;
    return *this;
}

FileSystemPath::~FileSystemPath() {
    try {
        // Releases a held lock; any exception it raises is swallowed so it cannot leave the
        // destructor.
        unlock();
    } catch (...) {
    }
}

void FileSystemPath::readStatus() {
    // Zeroed first so that a failed stat leaves an all-zero status rather than stale data.
    std::memset(&status, 0, sizeof(status));
    existsFlag = !path.empty() && ::stat(path.c_str(), &status) == 0;
    isFileFlag = existsFlag && S_ISREG(status.st_mode);
    isDirectoryFlag = existsFlag && S_ISDIR(status.st_mode);
}

int FileSystemPath::deleteFile() {
    if (::unlink(path.c_str()) != 0) return errno;
    // Only existsFlag changes here; isFileFlag keeps its old value until readStatus() runs again.
    existsFlag = false;
    return 0;
}

int FileSystemPath::deleteDir() {
    if (::rmdir(path.c_str()) != 0) return errno;
    existsFlag = false;
    return 0;
}

int FileSystemPath::changePermissions(int mode) {
    return ::chmod(path.c_str(), static_cast<mode_t>(mode)) == 0 ? 0 : errno;
}

bool FileSystemPath::makeDirs() {
    if (path.empty()) return false;

    // A leading separator names the root, which is never created. For "/a/b/" the walk checks
    // "/a", then "/a/b", and stops because the last separator ends the text. For "a/b" it checks
    // "a", then "a/b".
    size_t sep = findSeparator(path, 0);
    if (sep == 0) sep = findSeparator(path, 1);

    for (;;) {
        const std::string prefix = sep == std::string::npos ? path : path.substr(0, sep);
        struct stat st;
        if (::stat(prefix.c_str(), &st) != 0) {
            // EEXIST is accepted because another process may create the folder between the stat
            // and the mkdir. An existing component that is not a folder ends the walk with false.
            if (::mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) return false;
        } else if (!S_ISDIR(st.st_mode)) {
            return false;
        }
        if (sep == std::string::npos || sep + 1 == path.size()) break;
        sep = findSeparator(path, sep + 1);
    }

    // Refreshes the flags so the result reflects what is now on disk.
    readStatus();
    return existsFlag && isDirectoryFlag;
}

bool FileSystemPath::lock(int seconds) {
    if (locked) return true;  // already ours: taking it again would only lose track of it
    const std::string lockName = getLockFileName();
    LockClock& clock = currentClock ? *currentClock : realClock();

    lockMutex().lock();
    const time_t start = clock.now();
    // The clock counts whole seconds, and the loop runs until now() passes start + seconds. A
    // value of 0 still gives at least one try. A value of 2 with start 100 keeps trying at 100,
    // 101 and 102.
    while (clock.now() - start <= seconds) {
        // The lock file is meant to be removable by any user's process; set its mode
        // explicitly rather than clearing the process-wide file-creation mask.
        const int fd = ::open(lockName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            ::fchmod(fd, 0666);
            ::close(fd);
            // Success returns with the mutex still held; only unlock() releases it.
            locked = true;
            return true;
        }
        const int error = errno;
        // Errors that a retry cannot cure (missing folder, full disk, invalid name) end the wait
        // at once. Others, such as EEXIST while another holder has the file, pause 500 ms and try
        // again.
        if (error == ENOENT || error == ENOSPC || error == EINVAL) break;
        clock.pause(500);
    }
    lockMutex().unlock();
    return false;
}

bool FileSystemPath::unlock() {
    if (!locked) return false;
    ::unlink(getLockFileName().c_str());
    locked = false;
    lockMutex().unlock();
    return true;
}

void FileSystemPath::removeLockFile() {
    // Deletes the lock file whoever created it, and leaves locked and the mutex alone.
    FileSystemPath lockFile(getLockFileName());
    if (lockFile.exists() && lockFile.isFile()) lockFile.deleteFile();
}

bool FileSystemPath::lockFileExists() const { return FileSystemPath(getLockFileName()).exists(); }

void FileSystemPath::convertToCanonicalPath(std::string&) {}

std::string FileSystemPath::getApplicationFolder() { return std::string(); }

std::string FileSystemPath::getUsersHomeFolder() {
    const char* home = ::getenv("HOME");
    // Adds a trailing slash, so HOME=/home/u gives "/home/u/". An unset HOME gives an empty
    // string.
    return home ? std::string(home) + "/" : std::string();
}

// The folders on the way down from the listed path, so that a folder met again below
// itself (a bind mount of an ancestor) is not entered a second time.
struct ListingFileSystemPath::Visited {
    dev_t dev;
    ino_t ino;
    const Visited* parent;

    bool contains(dev_t d, ino_t i) const {
        // Walks from this folder up through each ancestor to the listed root.
        for (const Visited* v = this; v; v = v->parent) {
            if (v->dev == d && v->ino == i) return true;
        }
        return false;
    }
};

ListingFileSystemPath::ListingFileSystemPath(const std::string& p) : FileSystemPath(p) {
    if (isDirectory()) list();
}

ListingFileSystemPath::ListingFileSystemPath(const char* p) : FileSystemPath(p) {
    if (isDirectory()) list();
}

ListingFileSystemPath::ListingFileSystemPath(const FileSystemPath& p) : FileSystemPath(p) {
    if (isDirectory()) list();
}

ListingFileSystemPath::ListingFileSystemPath(const std::string& p, const Visited* ancestors)
    : FileSystemPath(p) {
    if (!isDirectory()) return;
    struct stat own;
    // Only real folders are entered: a symbolic link is an entry, never a way out of the tree.
    if (::lstat(path.c_str(), &own) != 0 || !S_ISDIR(own.st_mode)) return;
    // A folder already on the chain is still listed as an entry by the caller, but it is not
    // entered again.
    if (ancestors && ancestors->contains(own.st_dev, own.st_ino)) return;
    listInto(ancestors);
}

ListingFileSystemPath& ListingFileSystemPath::operator=(const FileSystemPath& other) {
    if (this == &other) return *this;
    FileSystemPath::operator=(other);
    entries.clear();
    if (isDirectory()) list();
    return *this;
}

std::vector<ListingFileSystemPath>& ListingFileSystemPath::list() {
    listInto(nullptr);
    return entries;
}

void ListingFileSystemPath::listInto(const Visited* ancestors) {
    entries.clear();
    DIR* dir = ::opendir(path.c_str());
    if (!dir) return;

    struct stat own;
    // If fstat fails, self keeps device and inode 0 but still links to the ancestors.
    Visited self{0, 0, ancestors};
    if (::fstat(::dirfd(dir), &own) == 0) {
        self.dev = own.st_dev;
        self.ino = own.st_ino;
    }

    std::vector<std::string> names;
    // Names are gathered and the handle is closed before recursing, so open folder handles do not
    // pile up with depth.
    while (struct dirent* entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        names.emplace_back(entry->d_name);
    }
    ::closedir(dir);

    for (const std::string& name : names) {
        // The child lists itself in its constructor, and its entries are appended right after it,
        // giving a flat depth-first list. Each copied entry also keeps its own nested entries.
        ListingFileSystemPath child(path + "/" + name, &self);
        entries.push_back(child);
        for (const ListingFileSystemPath& below : child.entries) entries.push_back(below);
    }
}

// A file, or a path that was missing when made, is never empty.
bool ListingFileSystemPath::isEmpty() const { return isDirectory() && entries.empty(); }
