// File-system path values: a path with the file status read when the value was made, a few
// file operations (delete, folder chain, permissions, advisory lock file) and a recursive listing.
#pragma once

#include <sys/stat.h>
#include <ctime>
#include <string>
#include <vector>

class FileSystemPath {
public:
    // Time source and pause used by lock(); replaceable so tests need not wait.
    class LockClock {
    public:
        virtual ~LockClock() = default;
        virtual time_t now();                 // whole seconds
        virtual void pause(unsigned millis);
    };

    FileSystemPath(const std::string& path);
    FileSystemPath(const char* path);
    FileSystemPath(const FileSystemPath& other);
    FileSystemPath& operator=(const FileSystemPath& other);
    virtual ~FileSystemPath();

    const std::string& getPath() const { return path; }
    const struct stat& getStatus() const { return status; }
    bool exists() const { return existsFlag; }
    bool isFile() const { return isFileFlag; }
    bool isDirectory() const { return isDirectoryFlag; }
    bool isLocked() const { return locked; }

    // 0 on success, otherwise the errno value.
    int deleteFile();
    int deleteDir();
    int changePermissions(int mode);

    // Creates the missing folders of the path (0755); true when the whole path is now a folder.
    bool makeDirs();

    // Advisory lock: exclusive creation of path + ".lck", retried every 500 ms for up to
    // the given whole seconds. A held lock also holds one process-wide recursive mutex.
    bool lock(int seconds);
    bool unlock();
    void removeLockFile();
    bool lockFileExists() const;
    std::string getLockFileName() const { return path + ".lck"; }

    static void convertToCanonicalPath(std::string& path);
    static std::string getApplicationFolder();
    static std::string getUsersHomeFolder();

    // Replaces the clock used by lock(); null restores the real one. Returns the previous one.
    static LockClock* setLockClock(LockClock* clock);

protected:
    void readStatus();

    std::string path;
    struct stat status;
    bool existsFlag = false;
    bool isFileFlag = false;
    bool isDirectoryFlag = false;
    bool locked = false;
};

class ListingFileSystemPath : public FileSystemPath {
public:
    ListingFileSystemPath(const std::string& path);
    ListingFileSystemPath(const char* path);
    ListingFileSystemPath(const FileSystemPath& path);
    ListingFileSystemPath& operator=(const FileSystemPath& other);

    // Every file and folder below the path, each folder followed by everything beneath it.
    // Symbolic links are listed but never followed, so the walk stays inside the tree.
    std::vector<ListingFileSystemPath>& list();
    const std::vector<ListingFileSystemPath>& getEntries() const { return entries; }

    // True only for a folder whose last listing found nothing.
    bool isEmpty() const;

private:
    struct Visited;
    ListingFileSystemPath(const std::string& path, const Visited* ancestors);
    void listInto(const Visited* ancestors);

    std::vector<ListingFileSystemPath> entries;
};
