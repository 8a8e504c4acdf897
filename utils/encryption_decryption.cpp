// The AES block helpers use the low-level AES calls that OpenSSL 3 marks deprecated.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include "utils/encryption_decryption.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "utils/exception.h"
#include "utils/log.h"

namespace {

LogSource logger("EncryptionDecryption", nullptr);

// Fetched once; the data path calls the helpers per packet. Never freed: the
// library may already be cleaned up when static objects are destroyed.
const EVP_CIPHER* aes256Ctr() {
    static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-CTR", nullptr);
    return cipher;
}

const EVP_MD* sha256() {
    static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return md;
}

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};

using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Counter mode is the same transformation both ways: a fresh context per call,
// so the key stream always starts at the IV. Works in place.
int runCtr(uint8_t* data, int len, const uint8_t* key, const uint8_t* iv, int enc) {
    // An empty or missing buffer returns 0 without creating a context, so the library is never
    // called for it.
    if (len <= 0 || data == nullptr) {
        return 0;
    }
    const EVP_CIPHER* cipher = aes256Ctr();
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    // handleErrors never returns: it logs the queued library error and throws T::Exception, and
    // the unique_ptr frees the context while the exception unwinds.
    if (!cipher || !ctx) {
        T::handleErrors();
    }
    if (EVP_CipherInit_ex2(ctx.get(), cipher, key, iv, enc, nullptr) != 1) {
        ctx.reset();
        T::handleErrors();
    }
    int outLen = 0;
    if (EVP_CipherUpdate(ctx.get(), data, &outLen, data, len) != 1) {
        ctx.reset();
        T::handleErrors();
    }
    int finalLen = 0;
    if (EVP_CipherFinal_ex(ctx.get(), data + outLen, &finalLen) != 1) {
        ctx.reset();
        T::handleErrors();
    }
    // Counter mode is a stream mode, so the final call adds nothing: for len 100, outLen is 100,
    // finalLen is 0 and 100 is returned.
    return outLen + finalLen;
}

// The gateway's key arrives with the configuration and rarely changes: the last
// parsed key is kept and reused while its PEM text stays the same.
class PublicKeyCache {
public:
    // A parse failure returns null and leaves the previously cached key and PEM in place. The
    // comparison with pem is by content, not by pointer. The returned PkeyPtr owns one extra
    // reference, so when the caller frees it, only that reference is dropped and the cached key
    // survives.
    PkeyPtr get(const char* pem) {
        std::lock_guard<std::mutex> guard(m_lock);
        if (!m_key || m_pem != pem) {
            PkeyPtr key = parse(pem);
            if (!key) {
                return nullptr;
            }
            m_key = std::move(key);
            m_pem = pem;
        }
        if (EVP_PKEY_up_ref(m_key.get()) != 1) {
            return nullptr;
        }
        return PkeyPtr(m_key.get());
    }

private:
    static PkeyPtr parse(const char* pem) {
        // A length of -1 makes the memory BIO take the text up to its terminating NUL; the BIO
        // only reads the caller's buffer.
        std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem, -1));
        if (!bio) {
            TLOG(logger, LL_ERROR, "Could not alloc keybio");
            ERR_clear_error();
            return nullptr;
        }
        PkeyPtr key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
        // A valid public key of another type, such as EC, is rejected here like a parse failure.
        if (!key || EVP_PKEY_is_a(key.get(), "RSA") != 1) {
            TLOG(logger, LL_ERROR, "Could not alloc RSA");
            ERR_clear_error();
            return nullptr;
        }
        return key;
    }

    std::mutex m_lock;
    std::string m_pem;
    PkeyPtr m_key;
};

PublicKeyCache& publicKeyCache() {
    // Created on first use and never deleted, so it stays usable while static objects are being
    // destroyed.
    static PublicKeyCache* cache = new PublicKeyCache();
    return *cache;
}

// The PKCS#1 v1.5 encryption context of the last key, per thread: set up once and reused while
// the key stays the same (its reference keeps the pointer from being reused for another key).
class RsaContext {
public:
    ~RsaContext() { reset(); }

    // Reuse is decided by pointer identity. The reference held in key_ keeps that key alive, so
    // its address cannot be given to a different key while the context is cached.
    EVP_PKEY_CTX* get(EVP_PKEY* key) {
        if (key == key_ && ctx_ != nullptr) {
            return ctx_;
        }
        reset();
        ctx_ = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
        // The reference on key is taken last, so it is taken only when the context is fully set
        // up. On any failure, reset frees the context, and key_ is still null from the earlier
        // reset, so no reference is left behind.
        if (ctx_ == nullptr || EVP_PKEY_encrypt_init(ctx_) != 1 ||
            EVP_PKEY_CTX_set_rsa_padding(ctx_, RSA_PKCS1_PADDING) != 1 || EVP_PKEY_up_ref(key) != 1) {
            reset();
            return nullptr;
        }
        key_ = key;
        return ctx_;
    }

    // Both free calls accept null, so reset is harmless on an empty context. It drops the key
    // reference taken in get.
    void reset() {
        EVP_PKEY_CTX_free(ctx_);
        ctx_ = nullptr;
        EVP_PKEY_free(key_);
        key_ = nullptr;
    }

private:
    EVP_PKEY* key_ = nullptr;
    EVP_PKEY_CTX* ctx_ = nullptr;
};

// Each thread keeps its own context, so one EVP_PKEY_CTX is never used by two threads at once; it
// is released when the thread ends.
thread_local RsaContext rsaContext;

} // namespace

namespace T {

// Only the first queued error is reported; with an empty queue or no known reason the text is
// empty. The queue is cleared before throwing so that later checks see no stale errors.
void handleErrors() {
    unsigned long code = ERR_get_error();
    const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
    std::string text = reason ? reason : "";
    ERR_clear_error();
    TLOG(logger, LL_ERROR, text);
    T_THROW(T::Exception, "Crypto error : %s ", text.c_str());
}

int encryptCTR(uint8_t* data, int len, const uint8_t* key, const uint8_t* iv) {
    return runCtr(data, len, key, iv, 1);
}

int decryptCTR(uint8_t* data, int len, const uint8_t* key, const uint8_t* iv) {
    return runCtr(data, len, key, iv, 0);
}

int encryptRSA(std::vector<uint8_t>& data, const char* pemPublicKey) {
    if (pemPublicKey == nullptr) {
        TLOG(logger, LL_ERROR, "Could not alloc keybio");
        return 0;
    }
    PkeyPtr key = publicKeyCache().get(pemPublicKey);
    if (!key) {
        return 0;
    }
    // The context stays owned by rsaContext and must not be freed here; the cache and the context
    // each hold their own reference on the key.
    EVP_PKEY_CTX* ctx = rsaContext.get(key.get());
    size_t outLen = 0;
    // The first call, with no output buffer, only asks for the size: for a 2048-bit key outLen
    // becomes 256. Input longer than the PKCS#1 v1.5 limit (256 - 11 = 245 bytes for that key)
    // fails here or below and returns 0.
    if (ctx == nullptr || EVP_PKEY_encrypt(ctx, nullptr, &outLen, data.data(), data.size()) != 1) {
        // Dropping the cached context makes the next call build a fresh one instead of reusing one
        // that failed.
        rsaContext.reset();
        TLOG(logger, LL_ERROR, "Error doing RSA encryption");
        ERR_clear_error();
        return 0;
    }
    // Sized from the key: the modulus length.
    std::vector<uint8_t> out(outLen);
    if (EVP_PKEY_encrypt(ctx, out.data(), &outLen, data.data(), data.size()) != 1) {
        rsaContext.reset();
        TLOG(logger, LL_ERROR, "Error doing RSA encryption");
        ERR_clear_error();
        return 0;
    }
    out.resize(outLen);
    // data is replaced only here, after both calls succeed; every failure path above leaves it as
    // it was.
    data.swap(out);
    return static_cast<int>(outLen);
}

bool SHA256Digest(const std::vector<uint8_t>& in, std::vector<uint8_t>& out) {
    // The size is checked before any work. Bytes of out past the first 32 are never touched.
    if (out.size() < kSha256DigestSize) {
        TLOG(logger, LL_ERROR, "Digest output holds " << out.size() << " bytes, needs " << kSha256DigestSize);
        return false;
    }
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (!ctx) {
        TLOG(logger, LL_ERROR, "Could not alloc EVP MD ctx");
        ERR_clear_error();
        return false;
    }
    const EVP_MD* md = sha256();
    if (!md || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) {
        TLOG(logger, LL_ERROR, "EVP Digest Init failed");
        ERR_clear_error();
        return false;
    }
    if (EVP_DigestUpdate(ctx.get(), in.data(), in.size()) != 1) {
        TLOG(logger, LL_ERROR, "EVP Digest Update failed");
        ERR_clear_error();
        return false;
    }
    unsigned int mdLen = 0;
    uint8_t digest[EVP_MAX_MD_SIZE];
    if (EVP_DigestFinal_ex(ctx.get(), digest, &mdLen) != 1 || mdLen != kSha256DigestSize) {
        TLOG(logger, LL_ERROR, "EVP Digest Final failed");
        ERR_clear_error();
        return false;
    }
    std::memcpy(out.data(), digest, kSha256DigestSize);
    return true;
}

size_t encryptUdpPayload(std::vector<uint8_t>& buf, size_t len, const aes_key_st& key) {
    if (len == 0) {
        return 0;
    }
    // pad is always 1 to 16, and a whole block is added when len is already a multiple of 16. For
    // len 20, pad is 12, buf becomes 32 bytes and its last 12 bytes each hold 12; for len 32, 16
    // bytes are added, giving 48. The resize also drops any bytes buf held past len.
    const size_t pad = AES_BLOCK_SIZE - (len % AES_BLOCK_SIZE);
    buf.resize(len + pad);
    std::memset(buf.data() + len, static_cast<int>(pad), pad);
    // Each 16-byte block is encrypted on its own with the same key, so equal plaintext blocks give
    // equal ciphertext blocks.
    for (size_t off = 0; off < buf.size(); off += AES_BLOCK_SIZE) {
        AES_encrypt(buf.data() + off, buf.data() + off, &key);
    }
    return len + pad;
}

size_t decryptUdpPayload(std::vector<uint8_t>& buf, size_t len, const aes_key_st& key) {
    if (len < AES_BLOCK_SIZE || len % AES_BLOCK_SIZE != 0) {
        TLOG(logger, LL_ERROR, "Invalid encrypted length (len=" << len << " is not a multiple of 16 bytes)");
        return 0;
    }
    if (len > buf.size()) {
        TLOG(logger, LL_ERROR, "Invalid encrypted length (len=" << len << " exceeds the buffer of " << buf.size()
                                                                  << " bytes)");
        return 0;
    }
    // Only the first len bytes are decrypted, in place, and buf keeps its size; the caller uses
    // the returned length.
    for (size_t off = 0; off < len; off += AES_BLOCK_SIZE) {
        AES_decrypt(buf.data() + off, buf.data() + off, &key);
    }
    const size_t pad = buf[len - 1];
    // The check covers the last byte's range and, when pad is 2 or more, the byte before it. For a
    // last byte of 12, len - 12 is returned. On a rejection buf has already been decrypted in
    // place.
    if (pad < 1 || pad > AES_BLOCK_SIZE || (pad >= 2 && buf[len - 2] != pad)) {
        TLOG(logger, LL_ERROR,
             "Invalid padding of " << pad << " bytes (PKCS5 padding must be between 1 and 16 bytes)");
        return 0;
    }
    return len - pad;
}

} // namespace T
