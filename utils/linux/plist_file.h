// Reads one text out of a property-list file (XML or binary) by a path of dictionary keys.
#pragma once

#include <optional>
#include <string>
#include <vector>

// The text under keyPath (each key a member of the dictionary before it); none when the file
// cannot be read or parsed, is larger than 1 MiB, or the path does not end at a text.
std::optional<std::string> plistFileString(const std::string& path, const std::vector<std::string>& keyPath);
