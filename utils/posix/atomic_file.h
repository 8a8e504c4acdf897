// Whole-file replacement that a crash or a failed write never leaves half written.
#pragma once

#include <cstddef>
#include <string>

struct AtomicWriteResult {
    int error = 0;         // 0 on success, otherwise the errno value of the failed step
    bool opened = false;   // whether the temporary file beside the target could be created
    bool ok() const { return error == 0; }
};

// Writes data to a temporary file beside path (mode 0644), syncs it, renames it over path and
// syncs the folder. On failure path is left as it was and no temporary file remains.
AtomicWriteResult writeFileAtomically(const std::string& path, const void* data, size_t size);
