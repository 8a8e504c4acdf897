/*
 * Loads a property-list file whole into memory, parses it with libplist and walks dictionary keys
 * down to a string value.
 */
#include "utils/linux/plist_file.h"

#include <plist/plist.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

std::optional<std::string> plistFileString(const std::string& path, const std::vector<std::string>& keyPath) {
    std::ifstream in(path, std::ios::binary);
    if (!in || keyPath.empty()) return std::nullopt;
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (data.empty() || data.size() > 1024 * 1024) return std::nullopt;
    plist_t root = nullptr;
    plist_from_memory(data.data(), static_cast<uint32_t>(data.size()), &root);
    if (root == nullptr) return std::nullopt;
    plist_t node = root;
    for (const std::string& key : keyPath) {
        // A missing key or a step that is not a dictionary ends the walk with node null, so the
        // path {"a","b"} where a holds a string gives no value.
        node = plist_get_node_type(node) == PLIST_DICT ? plist_dict_get_item(node, key.c_str()) : nullptr;
        if (node == nullptr) break;
    }
    std::optional<std::string> value;
    if (node != nullptr && plist_get_node_type(node) == PLIST_STRING) {
        char* text = nullptr;
        plist_get_string_val(node, &text);
        if (text != nullptr) {
            value = std::string(text);
            std::free(text);
        }
    }
    // Freeing root also frees node, which belongs to the same tree, so the text is copied out
    // before this.
    plist_free(root);
    return value;
}
