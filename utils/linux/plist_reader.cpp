/*
 * Keeps one configuration dictionary, parsed by libplist from a file, in a process-wide
 * PlistReader whose mutex guards every public method. readFile runs first: it sets the path and
 * either parses the existing file or, when none exists, creates its folder and writes a default
 * dictionary holding listeningPort. Reads walk dotted key paths to string values; setValueForKey
 * and deleteValue change the dictionary in memory and write it back through saveLocked, which
 * renders XML and replaces the file atomically. The helpers above it validate UTF-8, split paths,
 * create folders and read files under a size limit.
 */
#include "utils/linux/plist_reader.h"

#include <fcntl.h>
#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "utils/log.h"
#include "utils/posix/atomic_file.h"

static LogSource logger("plist_reader", nullptr);

namespace {

constexpr const char* kDefaultPortKey = "listeningPort";
constexpr const char* kDefaultPort = "47111";
// The configuration is a handful of short texts; anything this large is not ours.
constexpr off_t kMaxFileSize = 4 * 1024 * 1024;

plist_t dict(void* p) {
    return static_cast<plist_t>(p);
}

// Accepts only well-formed UTF-8: the lead byte gives the length, each continuation byte must be
// 10xxxxxx, and the decoded value must not be overlong, a surrogate or above U+10FFFF. E2 82 AC
// decodes to 0x20AC and passes; C0 80 decodes to 0, below the two-byte minimum 0x80, and fails.
bool isUtf8(const std::string& s) {
    size_t i = 0;
    const size_t n = s.size();
    while (i < n) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        size_t len;
        uint32_t cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            len = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        // A sequence cut off by the end of the string fails rather than reading past it.
        if (i + len > n) {
            return false;
        }
        for (size_t k = 1; k < len; ++k) {
            const unsigned char cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) {
                return false;
            }
            cp = (cp << 6) | (cc & 0x3F);
        }
        const uint32_t minimum = len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
        if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            return false;
        }
        i += len;
    }
    return true;
}

// "/a/b/c" gives "/a/b", "/etc" gives "/" and a bare name gives ".".
std::string parentFolder(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) {
        return ".";
    }
    if (slash == 0) {
        return "/";
    }
    return path.substr(0, slash);
}

// mkdir -p with 0755 folders (whatever the umask).
bool makeFolders(const std::string& folder) {
    if (folder.empty()) {
        return false;
    }
    std::string partial;
    size_t pos = 0;
    while (pos != std::string::npos) {
        // The search starts after the previous slash, so "/a/b" creates "/a" and then "/a/b"; the
        // last pass has pos at npos, takes the whole path and ends the loop.
        pos = folder.find('/', pos + 1);
        partial = folder.substr(0, pos);
        if (partial.empty()) {
            continue;
        }
        if (mkdir(partial.c_str(), 0755) == 0) {
            // mkdir's mode is reduced by the umask, so chmod sets 0755 explicitly.
            chmod(partial.c_str(), 0755);
        } else if (errno != EEXIST) {
            return false;
        }
    }
    struct stat st {};
    // EEXIST is also reported for an existing non-folder, so the final stat confirms a directory.
    return stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool readWholeFile(const std::string& path, std::vector<char>& out, std::string& reason) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        reason = std::strerror(errno);
        return false;
    }
    struct stat st {};
    // The size is checked before reading and again as bytes arrive, since the file may grow in
    // between; the limit also keeps the length later cast to uint32_t in range.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxFileSize) {
        reason = "not a regular file of at most 4 MiB";
        close(fd);
        return false;
    }
    out.clear();
    char buf[4096];
    for (;;) {
        const ssize_t got = read(fd, buf, sizeof buf);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            reason = std::strerror(errno);
            close(fd);
            return false;
        }
        if (got == 0) {
            break;
        }
        out.insert(out.end(), buf, buf + got);
        if (out.size() > static_cast<size_t>(kMaxFileSize)) {
            reason = "file grew beyond 4 MiB";
            close(fd);
            return false;
        }
    }
    close(fd);
    return true;
}

}  // namespace

PlistReader& PlistReader::sharedReader() {
    // The instance is never deleted, so its destructor and plist_free never run for it.
    static PlistReader* reader = new PlistReader();  // lives until the process ends
    return *reader;
}

PlistReader::PlistReader() : contents_(nullptr) {}

PlistReader::~PlistReader() {
    if (contents_ != nullptr) {
        plist_free(dict(contents_));
    }
}

void PlistReader::readFile(const std::string& path) {
    std::lock_guard<Mutex> guard(lock_);
    filePath_ = path;

    struct stat st {};
    // An existing but unreadable file keeps the previous dictionary; a readable one frees it
    // first, so a failed read, an empty file or a root that is not a dictionary leaves contents_
    // null and later setters return false.
    if (stat(path.c_str(), &st) == 0) {
        if (access(path.c_str(), R_OK) != 0) {
            TLOG(logger, LL_INFO, "filePath exists but is not readable: " << path);
            return;  // what was loaded before stays in use
        }
        if (contents_ != nullptr) {
            plist_free(dict(contents_));
            contents_ = nullptr;
        }
        std::vector<char> data;
        std::string reason;
        if (!readWholeFile(path, data, reason)) {
            TLOG(logger, LL_ERROR, "cannot read " << path << ": " << reason);
            return;
        }
        plist_t root = nullptr;
        if (!data.empty()) {
            plist_from_memory(data.data(), static_cast<uint32_t>(data.size()), &root);
        }
        if (root != nullptr && plist_get_node_type(root) == PLIST_DICT) {
            contents_ = root;
        } else {
            if (root != nullptr) {
                plist_free(root);
            }
            TLOG(logger, LL_ERROR, "not a property-list dictionary: " << path);
        }
        return;
    }

    // When the file is absent, the old dictionary is dropped, the parent folder is created if stat
    // fails, and a new dictionary with listeningPort set to 47111 is saved to the path.
    if (contents_ != nullptr) {
        plist_free(dict(contents_));
        contents_ = nullptr;
    }
    const std::string folder = parentFolder(path);
    struct stat fst {};
    if (stat(folder.c_str(), &fst) != 0) {
        if (makeFolders(folder)) {
            TLOG(logger, LL_INFO, "created parent folder" << folder);
        } else {
            TLOG(logger, LL_INFO, "failed to create parent folder at " << folder);
        }
    }
    contents_ = plist_new_dict();
    plist_dict_set_item(dict(contents_), kDefaultPortKey, plist_new_string(kDefaultPort));
    if (saveLocked()) {
        TLOG(logger, LL_INFO, "created " << path);
    } else {
        TLOG(logger, LL_INFO, "failed to create file at " << path);
    }
}

std::string PlistReader::valueForKey(const std::string& key) {
    std::lock_guard<Mutex> guard(lock_);
    // Dots split the key into a path: "a.b" looks up a in the top dictionary, then b inside it. A
    // missing step, a non-dictionary on the way or no loaded dictionary leaves node null, and
    // anything but a string at the end throws PlistReaderException.
    plist_t node = dict(contents_);
    size_t start = 0;
    while (node != nullptr) {
        const size_t dot = key.find('.', start);
        const std::string part = key.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        if (plist_get_node_type(node) != PLIST_DICT) {
            node = nullptr;
            break;
        }
        node = plist_dict_get_item(node, part.c_str());
        if (dot == std::string::npos) {
            break;
        }
        start = dot + 1;
    }
    if (node == nullptr || plist_get_node_type(node) != PLIST_STRING) {
        T_THROW(PlistReaderException, "Invalid key %s", key.c_str());
    }
    char* text = nullptr;
    plist_get_string_val(node, &text);
    std::string value = text != nullptr ? text : "";
    std::free(text);
    return value;
}

bool PlistReader::setValueForKey(const std::string& value, const std::string& key) {
    std::lock_guard<Mutex> guard(lock_);
    // Invalid UTF-8 throws before anything changes; with no dictionary loaded the call returns
    // false.
    if (!isUtf8(key) || !isUtf8(value)) {
        TLOG(logger, LL_ERROR, "exception: key or value is not valid UTF-8");
        T_THROW(PlistReaderException, "Error setting key/value %s", "key or value is not valid UTF-8");
    }
    if (contents_ == nullptr) {
        return false;
    }
    // The value is stored in memory before the writability check, so when the file cannot be
    // written the value stays set for later reads and saves, yet false is returned.
    plist_dict_set_item(dict(contents_), key.c_str(), plist_new_string(value.c_str()));
    if (!isWritable(filePath_)) {
        TLOG(logger, LL_INFO, "fiePath is not writable: " << filePath_);
        return false;
    }
    return saveLocked();
}

bool PlistReader::deleteValue(const std::string& key) {
    std::lock_guard<Mutex> guard(lock_);
    if (contents_ == nullptr) {
        return false;
    }
    plist_dict_remove_item(dict(contents_), key.c_str());
    return saveLocked();
}

bool PlistReader::save() {
    std::lock_guard<Mutex> guard(lock_);
    return saveLocked();
}

// Callers hold lock_. The dictionary is always written as XML, whatever format was read; a
// rendering failure throws, while a failed write is logged and returns false.
bool PlistReader::saveLocked() {
    if (contents_ == nullptr || filePath_.empty()) {
        return false;
    }
    char* xml = nullptr;
    uint32_t length = 0;
    plist_to_xml(dict(contents_), &xml, &length);
    if (xml == nullptr) {
        TLOG(logger, LL_ERROR, "exception: cannot render the dictionary as XML");
        T_THROW(PlistReaderException, "failed to save -- %s", "cannot render the dictionary as XML");
    }
    const AtomicWriteResult written = writeFileAtomically(filePath_, xml, length);
    plist_to_xml_free(xml);
    if (!written.ok()) {
        TLOG(logger, LL_ERROR, "failed to save " << filePath_ << ": " << std::strerror(written.error));
    }
    return written.ok();
}

void PlistReader::dumpContents() {
    std::lock_guard<Mutex> guard(lock_);
    TLOG(logger, LL_INFO, "dump of self.contents");
    if (contents_ == nullptr) {
        return;
    }
    // Each key from the iterator is a fresh copy freed after logging, and a null key marks the
    // end; values that are not strings are shown as <not text>.
    plist_dict_iter it = nullptr;
    plist_dict_new_iter(dict(contents_), &it);
    for (;;) {
        char* key = nullptr;
        plist_t value = nullptr;
        plist_dict_next_item(dict(contents_), it, &key, &value);
        if (key == nullptr) {
            break;
        }
        std::string text = "<not text>";
        if (value != nullptr && plist_get_node_type(value) == PLIST_STRING) {
            char* s = nullptr;
            plist_get_string_val(value, &s);
            text = s != nullptr ? s : "";
            std::free(s);
        }
        TLOG(logger, LL_INFO, key << " = " << text);
        std::free(key);
    }
    std::free(it);
}

std::string PlistReader::getFilePath() {
    std::lock_guard<Mutex> guard(lock_);
    return filePath_;
}

bool PlistReader::hasContents() {
    std::lock_guard<Mutex> guard(lock_);
    return contents_ != nullptr;
}

bool PlistReader::isWritable(const std::string& path) {
    // The save replaces the file by a rename, so the folder must take new entries too.
    if (access(parentFolder(path).c_str(), W_OK | X_OK) != 0) {
        return false;
    }
    // After a failed access, ENOENT means the file does not exist yet, which counts as writable
    // because the save will create it.
    return access(path.c_str(), W_OK) == 0 || errno == ENOENT;
}

bool PlistReader::isTrustedFile(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        return false;
    }
    // True only for an existing regular file owned by root that neither group nor others can
    // write; stat follows symbolic links, so the target is what gets checked.
    return S_ISREG(st.st_mode) && st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}
