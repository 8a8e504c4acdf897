// Key material for new flows made ahead of time, off the packet path: a small pool of random keys
// and IVs already wrapped under the gateway's public key, refilled by a background thread. A
// change of the gateway key drains it; each entry goes to one flow only.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "products/travo/flow_info.h"
#include "products/travo/prepared_pool.h"

class FlowKeyPool {
public:
    static constexpr size_t kDefaultCapacity = 64;

    struct Options {
        size_t capacity = kDefaultCapacity;
        // Fills n bytes, returns 1 on success (RAND_bytes' contract); empty: RAND_bytes.
        std::function<int(unsigned char*, int)> randomBytes;
    };

    FlowKeyPool();
    explicit FlowKeyPool(const Options& options);

    // Starts and ends the background thread that refills the pool.
    void start() { pool_.start(); }
    void stop() { pool_.stop(); }

    // The gateway key (PEM text) the entries are wrapped under. Another key drains the pool and
    // refills it for the new one; an empty key leaves the pool empty.
    void setPublicKey(const std::string& pem);
    // An entry wrapped under pem, for one new flow; false when there is none (the caller draws and
    // wraps inline). A pem other than the pool's becomes its key.
    bool take(const std::string& pem, FlowKeyMaterial& out);

    size_t size() { return pool_.size(); }
    bool waitForSize(size_t n, std::chrono::milliseconds timeout) { return pool_.waitForSize(n, timeout); }

    // One entry: a fresh key and IV, wrapped under the key. False (logged) when that fails.
    static bool make(const std::shared_ptr<const std::string>& publicKey,
                     const std::function<int(unsigned char*, int)>& randomBytes, FlowKeyMaterial& out);

private:
    std::function<int(unsigned char*, int)> randomBytes_;
    std::mutex keyMutex_;
    std::shared_ptr<const std::string> publicKey_;
    PreparedPool<FlowKeyMaterial> pool_;
};
