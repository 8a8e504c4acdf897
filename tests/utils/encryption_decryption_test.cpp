// labels: asan
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include "utils/encryption_decryption.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/log_capture.h"
#include "utils/exception.h"

namespace {

// Turns each pair of hex digits into one byte with std::stoul in base 16. The loop stops once
// fewer than two characters remain, so a trailing odd digit is dropped.
std::vector<uint8_t> fromHex(const std::string& hex) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// Deleter that lets std::unique_ptr release an EVP_PKEY through EVP_PKEY_free.
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Writes the public half of the key as a PEM block into a memory BIO, then copies the text out.
// The copy has to happen before the BIO is freed, because BIO_get_mem_data only points into the
// BIO's own buffer.
std::string publicPem(EVP_PKEY* key) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    EXPECT_EQ(1, PEM_write_bio_PUBKEY(bio.get(), key));
    char* data = nullptr;
    long len = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(len));
}

// Decrypts with the private key and PKCS#1 v1.5 padding. The first EVP_PKEY_decrypt call, with a
// null output, only reports an upper bound for the size. The second call sets len to the real
// plaintext length, which is why the vector is resized afterwards.
std::vector<uint8_t> rsaDecrypt(EVP_PKEY* key, const std::vector<uint8_t>& in) {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key, nullptr),
                                                                      &EVP_PKEY_CTX_free);
    EXPECT_EQ(1, EVP_PKEY_decrypt_init(ctx.get()));
    EXPECT_EQ(1, EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING));
    size_t len = 0;
    EXPECT_EQ(1, EVP_PKEY_decrypt(ctx.get(), nullptr, &len, in.data(), in.size()));
    std::vector<uint8_t> out(len);
    EXPECT_EQ(1, EVP_PKEY_decrypt(ctx.get(), out.data(), &len, in.data(), in.size()));
    out.resize(len);
    return out;
}

// NIST SP 800-38A, F.5.5 CTR-AES256.Encrypt.
const char* kCtrKey = "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4";
const char* kCtrIv = "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff";
const char* kCtrPlain = "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
                        "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";
const char* kCtrCipher = "601ec313775789a5b7a7f504bbf3d228f443e3ca4d62b59aca84e990cacaf5c5"
                         "2b0930daa23de94ce87017ba2d84988ddfc9c58db67aada613c2dd08457941a6";

} // namespace

TEST(EncryptionDecryptionTest, CtrMatchesKnownAnswerAndRoundTrips) {
    auto key = fromHex(kCtrKey);
    auto iv = fromHex(kCtrIv);
    // An odd length checks the partial last block.
    for (size_t len : {64u, 37u, 1u}) {
        SCOPED_TRACE(len);
        auto data = fromHex(kCtrPlain);
        data.resize(len);
        // CTR output is the plaintext XOR a keystream. The first len bytes of the 64-byte known
        // answer are therefore the expected ciphertext for any shorter prefix, for example 37
        // bytes, which is two full blocks plus 5 bytes.
        auto expected = fromHex(kCtrCipher);
        expected.resize(len);
        // encryptCTR works in place and returns the byte count. Decrypting with the same key and
        // IV must restore the plaintext, because it applies the same keystream.
        EXPECT_EQ(static_cast<int>(len), T::encryptCTR(data.data(), static_cast<int>(len), key.data(), iv.data()));
        EXPECT_EQ(expected, data);
        EXPECT_EQ(static_cast<int>(len), T::decryptCTR(data.data(), static_cast<int>(len), key.data(), iv.data()));
        auto plain = fromHex(kCtrPlain);
        plain.resize(len);
        EXPECT_EQ(plain, data);
    }
}

TEST(EncryptionDecryptionTest, CtrRestartsAtTheIvOnEveryCall) {
    auto key = fromHex(kCtrKey);
    auto iv = fromHex(kCtrIv);
    // Equal inputs under the same key and IV must give equal outputs. That only holds if each call
    // starts its counter from the IV instead of continuing from the previous call.
    std::vector<uint8_t> a(100, 0x5a);
    std::vector<uint8_t> b(100, 0x5a);
    T::encryptCTR(a.data(), 100, key.data(), iv.data());
    T::encryptCTR(b.data(), 100, key.data(), iv.data());
    EXPECT_EQ(a, b);
    // The IV itself is not changed by a call.
    EXPECT_EQ(fromHex(kCtrIv), iv);
}

TEST(EncryptionDecryptionTest, CtrOfNothingLeavesDataAlone) {
    auto key = fromHex(kCtrKey);
    auto iv = fromHex(kCtrIv);
    std::vector<uint8_t> data{1, 2, 3};
    // A zero or negative length returns 0 and leaves the buffer as it was.
    EXPECT_EQ(0, T::encryptCTR(data.data(), 0, key.data(), iv.data()));
    EXPECT_EQ(0, T::decryptCTR(data.data(), -5, key.data(), iv.data()));
    EXPECT_EQ((std::vector<uint8_t>{1, 2, 3}), data);
}

class RsaTest : public ::testing::Test {
protected:
    // One 2048-bit key is generated for the whole suite, since generation is slow. Each test
    // asserts that it exists because EVP_RSA_gen can return null.
    static void SetUpTestSuite() { key_.reset(EVP_RSA_gen(2048)); }
    // Releases the shared key after the last test of the suite, before the process exits.
    static void TearDownTestSuite() { key_.reset(); }
    static PkeyPtr key_;
};
PkeyPtr RsaTest::key_;

TEST_F(RsaTest, EncryptsKeyMaterialToTheModulusSize) {
    ASSERT_TRUE(key_);
    const std::string pem = publicPem(key_.get());
    // 48 bytes of the pattern i*7 modulo 256; for example, byte 47 is 329 - 256 = 73.
    std::vector<uint8_t> plain(48);
    for (size_t i = 0; i < plain.size(); ++i) {
        plain[i] = static_cast<uint8_t>(i * 7);
    }
    // Twice: the second call uses the key parsed by the first.
    for (int round = 0; round < 2; ++round) {
        std::vector<uint8_t> data = plain;
        // A 2048-bit modulus is 256 bytes, so the ciphertext replaces the 48-byte input and the
        // return value is the new size. The result is checked by decrypting it, because PKCS#1
        // v1.5 padding is random and the ciphertext differs on every call.
        EXPECT_EQ(256, T::encryptRSA(data, pem.c_str()));
        ASSERT_EQ(256u, data.size());
        EXPECT_EQ(plain, rsaDecrypt(key_.get(), data));
    }
}

TEST_F(RsaTest, RefusesWhatItCannotEncrypt) {
    ASSERT_TRUE(key_);
    const std::string pem = publicPem(key_.get());
    PkeyPtr ec(EVP_EC_gen("P-256"));
    ASSERT_TRUE(ec);
    const std::string ecPem = publicPem(ec.get());
    // The first half of a valid PEM block, which lacks the end line and part of the base64 body.
    std::string cut = pem.substr(0, pem.size() / 2);

    struct Case {
        const char* name;
        const char* pem;
        size_t plainSize;
        const char* logged;
    } cases[] = {
        {"not PEM", "this is not a key", 48, "Could not alloc RSA"},
        {"empty", "", 48, "Could not alloc RSA"},
        {"cut PEM", cut.c_str(), 48, "Could not alloc RSA"},
        {"EC key", ecPem.c_str(), 48, "Could not alloc RSA"},
        {"null", nullptr, 48, "Could not alloc keybio"},
        {"plaintext over modulus - 11", pem.c_str(), 246, "Error doing RSA encryption"},
    };
    // Only error-level lines are captured. Each case must log exactly one line under
    // EncryptionDecryption for the lists to compare equal.
    auto capture = LogCapture::install(LL_ERROR);
    // The size case uses 246 bytes: 256 modulus bytes minus 11 bytes of PKCS#1 v1.5 padding leaves
    // room for at most 245.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        capture->clear();
        std::vector<uint8_t> data(c.plainSize, 0x42);
        // Every refusal returns 0 and must leave the input bytes unchanged.
        EXPECT_EQ(0, T::encryptRSA(data, c.pem));
        EXPECT_EQ(std::vector<uint8_t>(c.plainSize, 0x42), data);
        EXPECT_EQ(std::vector<std::string>{c.logged}, capture->texts("EncryptionDecryption"));
    }
    // The longest plaintext PKCS#1 v1.5 takes still works, and no error is left queued.
    std::vector<uint8_t> data(245, 0x42);
    EXPECT_EQ(256, T::encryptRSA(data, pem.c_str()));
    EXPECT_EQ(0ul, ERR_peek_error());
}

TEST(EncryptionDecryptionTest, Sha256WritesOnlyTheFirst32Bytes) {
    const std::string abc = "abc";
    std::vector<uint8_t> in(abc.begin(), abc.end());
    // The 40-byte buffer is prefilled with 0xee, which shows that bytes 32 to 39 stay untouched
    // after the 32-byte digest is written.
    std::vector<uint8_t> out(40, 0xee);
    EXPECT_TRUE(T::SHA256Digest(in, out));
    auto expected = fromHex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    expected.resize(40, 0xee);
    EXPECT_EQ(expected, out);

    std::vector<uint8_t> empty;
    std::vector<uint8_t> out32(32);
    // An empty input still has a digest, and a buffer of exactly 32 bytes is accepted.
    EXPECT_TRUE(T::SHA256Digest(empty, out32));
    EXPECT_EQ(fromHex("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"), out32);

    std::vector<uint8_t> small(31, 0x11);
    // A buffer shorter than 32 bytes makes the call return false and is not written.
    EXPECT_FALSE(T::SHA256Digest(in, small));
    EXPECT_EQ(std::vector<uint8_t>(31, 0x11), small);
}

TEST(EncryptionDecryptionTest, HandleErrorsThrowsWithTheReason) {
    // Pushes one error onto OpenSSL's per-thread queue, so handleErrors has a reason string to
    // report.
    ERR_raise(ERR_LIB_EVP, EVP_R_BAD_DECRYPT);
    try {
        T::handleErrors();
        FAIL() << "no exception";
    } catch (const T::Exception& e) {
        // The message is "Crypto error : " followed by the library's reason text for the queued
        // error.
        EXPECT_EQ("Crypto error : bad decrypt", std::string(e.what()));
    }
    // handleErrors empties the queue, so later tests do not see this error.
    EXPECT_EQ(0ul, ERR_peek_error());
    // Without a queued error the reason is empty.
    EXPECT_THROW(T::handleErrors(), T::Exception);
}

TEST(EncryptionDecryptionTest, BlockHelpersPadAndUnpad) {
    const auto raw = fromHex(kCtrKey);
    AES_KEY enc;
    AES_KEY dec;
    // Both key schedules come from the same 32-byte key. AES_set_encrypt_key and
    // AES_set_decrypt_key return 0 on success.
    ASSERT_EQ(0, AES_set_encrypt_key(raw.data(), 256, &enc));
    ASSERT_EQ(0, AES_set_decrypt_key(raw.data(), 256, &dec));

    for (size_t len : {16u, 5u, 31u}) {
        SCOPED_TRACE(len);
        std::vector<uint8_t> buf(len);
        for (size_t i = 0; i < len; ++i) {
            buf[i] = static_cast<uint8_t>(i + 1);
        }
        const auto plain = buf;
        // At least one pad byte is always added, so 16 becomes 32, 5 becomes 16 and 31 becomes 32.
        // The pad value padded - len is then 16, 11 and 1.
        const size_t padded = (len / 16 + 1) * 16;
        EXPECT_EQ(padded, T::encryptUdpPayload(buf, len, enc));
        ASSERT_EQ(padded, buf.size());
        // The last block before encryption carried the pad value.
        std::vector<uint8_t> copy = buf;
        // Decrypting only the last ciphertext block with the key recovers the pad byte, so that
        // block decrypts without reference to the blocks before it.
        AES_decrypt(copy.data() + padded - 16, copy.data() + padded - 16, &dec);
        EXPECT_EQ(padded - len, copy[padded - 1]);
        // decryptUdpPayload returns the unpadded length but leaves the buffer at its padded size,
        // so only the first len bytes are compared.
        EXPECT_EQ(len, T::decryptUdpPayload(buf, padded, dec));
        EXPECT_EQ(padded, buf.size());
        EXPECT_TRUE(std::equal(plain.begin(), plain.end(), buf.begin()));
    }

    std::vector<uint8_t> none{9, 9};
    // A zero length returns 0 and adds no pad block.
    EXPECT_EQ(0u, T::encryptUdpPayload(none, 0, enc));
    EXPECT_EQ((std::vector<uint8_t>{9, 9}), none);

    auto capture = LogCapture::install(LL_ERROR);
    capture->clear();
    std::vector<uint8_t> bad(32, 0);
    // 20 is not a multiple of the 16-byte block size, so nothing is decrypted and one error line
    // is logged.
    EXPECT_EQ(0u, T::decryptUdpPayload(bad, 20, dec));
    EXPECT_EQ(std::vector<std::string>{"Invalid encrypted length (len=20 is not a multiple of 16 bytes)"},
              capture->texts("EncryptionDecryption"));
    EXPECT_EQ(0u, T::decryptUdpPayload(bad, 0, dec));
    // A length beyond the buffer is refused instead of read.
    EXPECT_EQ(0u, T::decryptUdpPayload(bad, 48, dec));

    // A pad byte of 0 or 17 is refused.
    for (uint8_t pad : {0, 17}) {
        capture->clear();
        // A single block whose bytes all equal the pad value. After decryption its last byte is 0
        // or 17, both outside the accepted range of 1 to 16.
        std::vector<uint8_t> block(16, pad);
        AES_encrypt(block.data(), block.data(), &enc);
        EXPECT_EQ(0u, T::decryptUdpPayload(block, 16, dec));
        EXPECT_EQ(std::vector<std::string>{"Invalid padding of " + std::to_string(pad) +
                                           " bytes (PKCS5 padding must be between 1 and 16 bytes)"},
                  capture->texts("EncryptionDecryption"));
    }
}
