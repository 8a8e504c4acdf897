// A uniquely named temporary folder for a test, removed with everything in it when it goes.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

class TempDir {
public:
    explicit TempDir(const char* prefix = "velmora_test") {
        std::string pattern = std::filesystem::temp_directory_path().string() + "/" + prefix + ".XXXXXX";
        if (::mkdtemp(pattern.data())) path = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        if (!path.empty()) std::filesystem::remove_all(path, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // path + "/" + name
    std::string operator/(const std::string& name) const { return path + "/" + name; }

    std::string path;  // empty when the folder could not be made
};
