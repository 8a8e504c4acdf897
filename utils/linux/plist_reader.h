// The process-wide holder of the shared configuration plist: one in-memory dictionary, loaded
// from the file and written back to it whole and atomically (XML) on every change.
#pragma once

#include <string>

#include "utils/exception.h"
#include "utils/posix/mutex.h"

T_EXCEPTION_CLASS(PlistReaderException);

class PlistReader {
public:
    // The one instance of the process, made on first use.
    static PlistReader& sharedReader();

    // Loads the file into the dictionary; creates it with "listeningPort" = "47111" when missing.
    void readFile(const std::string& path);
    // The text under a key read as a "."-separated path through nested dictionaries;
    // throws "Invalid key %s" when there is none or it is not text.
    std::string valueForKey(const std::string& key);
    // Stores the text as one top-level entry named by the whole key and saves; true when the
    // file was written. Key and value must be UTF-8 ("Error setting key/value %s" otherwise).
    bool setValueForKey(const std::string& value, const std::string& key);
    // Removes the top-level entry named by the whole key and saves; the result of the save.
    bool deleteValue(const std::string& key);
    // Writes the dictionary to the file atomically; false without a dictionary or on failure.
    bool save();
    // Logs every top-level entry at INFO.
    void dumpContents();

    std::string getFilePath();
    // False while no dictionary is loaded.
    bool hasContents();

    // A file that only root could have written: a regular file owned by root, not writable by
    // group or others. The application trusts the configuration only then.
    static bool isTrustedFile(const std::string& path);

    PlistReader(const PlistReader&) = delete;
    PlistReader& operator=(const PlistReader&) = delete;

private:
    PlistReader();
    ~PlistReader();

    bool saveLocked();
    static bool isWritable(const std::string& path);

    Mutex lock_;          // serialises every operation; recursive
    std::string filePath_;
    void* contents_;      // plist_t dictionary, or null when absent
};
