/*
 * Keeps a PreparedPool of FlowKeyMaterial entries whose maker draws a key and IV and RSA-wraps
 * them under the current gateway key. setPublicKey swaps that maker under keyMutex_, and the maker
 * captures the key and random source by value. Each entry therefore keeps a pointer to the key it
 * was made under. take() compares that pointer with the requested PEM and wipes a mismatched entry
 * rather than returning it. The pool is built with a callback that wipes an entry.
 */
#include "products/travo/flow_key_pool.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <vector>

#include "utils/encryption_decryption.h"
#include "utils/log.h"

static LogSource logger("flowInfo", nullptr);

FlowKeyPool::FlowKeyPool() : FlowKeyPool(Options()) {}

FlowKeyPool::FlowKeyPool(const Options& options)
    : randomBytes_(options.randomBytes), pool_(options.capacity, [](FlowKeyMaterial& m) { m.wipe(); }) {
    // An empty Options::randomBytes falls back to OpenSSL's RAND_bytes, which returns 1 on
    // success.
    if (!randomBytes_) randomBytes_ = [](unsigned char* buf, int n) { return RAND_bytes(buf, n); };
}

void FlowKeyPool::setPublicKey(const std::string& pem) {
    std::lock_guard<std::mutex> guard(keyMutex_);
    // The same PEM again returns early, so take() calling this for every flow leaves the maker
    // alone.
    if (publicKey_ && *publicKey_ == pem) return;
    auto key = std::make_shared<const std::string>(pem);
    publicKey_ = key;
    // An empty PEM still replaces publicKey_ but clears the maker, so no new entries are made.
    if (pem.empty()) {
        pool_.setMaker(nullptr);
        return;
    }
    TLOG(logger, LL_INFO, "Flow key pool: gateway key changed, refilling");
    // The maker holds its own copy of the random source instead of reading randomBytes_ through
    // this.
    auto random = randomBytes_;
    pool_.setMaker([key, random](FlowKeyMaterial& out) { return make(key, random, out); });
}

bool FlowKeyPool::take(const std::string& pem, FlowKeyMaterial& out) {
    // An empty PEM returns here before setPublicKey, so take() can never clear the maker.
    if (pem.empty()) return false;
    setPublicKey(pem);
    if (!pool_.take(out)) return false;
    // Made for a key that changed meanwhile: never handed out.
    if (!out.wrapped || !out.wrapped->publicKey || *out.wrapped->publicKey != pem) {
        out.wipe();
        return false;
    }
    return true;
}

bool FlowKeyPool::make(const std::shared_ptr<const std::string>& publicKey,
                       const std::function<int(unsigned char*, int)>& randomBytes, FlowKeyMaterial& out) {
    // Each draw must return exactly 1; any other value wipes out and fails the entry.
    if (randomBytes(out.key.data(), static_cast<int>(out.key.size())) != 1 ||
        randomBytes(out.iv.data(), static_cast<int>(out.iv.size())) != 1) {
        TLOG(logger, LL_ERROR, "Flow key pool: could not draw a key and IV");
        out.wipe();
        return false;
    }
    auto wrapped = std::make_shared<WrappedFlowKey>();
    wrapped->publicKey = publicKey;
    // The block to wrap is the key bytes followed by the IV bytes.
    wrapped->block.assign(out.key.begin(), out.key.end());
    wrapped->block.insert(wrapped->block.end(), out.iv.begin(), out.iv.end());
    // encryptRSA works on the block in place; a result of 0 or less wipes both the block and out.
    if (T::encryptRSA(wrapped->block, publicKey->c_str()) <= 0) {
        OPENSSL_cleanse(wrapped->block.data(), wrapped->block.size());
        out.wipe();
        return false;
    }
    // out.wrapped is set only on success, and take() relies on this when it rejects an entry that
    // has none.
    out.wrapped = std::move(wrapped);
    return true;
}
