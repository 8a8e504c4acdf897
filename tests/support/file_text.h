// Small helpers for tests that check files: the whole text of a file, occurrences of a text.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

// The file's content; empty when it cannot be read.
inline std::string readFileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// How often what occurs in text (overlapping occurrences counted).
inline size_t countOccurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}
