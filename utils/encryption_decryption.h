// Cryptographic helpers of the flow data path: AES-256-CTR, RSA public-key
// encryption with a PEM key, SHA-256 digests and two AES block helpers.
#pragma once

#include <openssl/aes.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace T {

constexpr std::size_t kAesCtrKeySize = 32;
constexpr std::size_t kAesCtrIvSize = 16;
constexpr std::size_t kSha256DigestSize = 32;

// AES-256-CTR over len bytes at data, in place; key is 32 bytes, iv 16 bytes and
// the key stream starts at iv on every call. Returns len (0 for len <= 0).
// Throws T::Exception (through handleErrors) when the library fails.
int encryptCTR(uint8_t* data, int len, const uint8_t* key, const uint8_t* iv);
int decryptCTR(uint8_t* data, int len, const uint8_t* key, const uint8_t* iv);

// RSA PKCS#1 v1.5 encryption with the RSA public key of a PEM
// SubjectPublicKeyInfo text. On success data becomes the ciphertext (the key's
// modulus size) and its length is returned; 0 on failure, data unchanged.
int encryptRSA(std::vector<uint8_t>& data, const char* pemPublicKey);

// SHA-256 of in, written over the first 32 bytes of out (not resized).
// False when out holds fewer than 32 bytes or the library fails.
bool SHA256Digest(const std::vector<uint8_t>& in, std::vector<uint8_t>& out);

// Logs the reason of the first queued library error, clears the queue and throws
// T::Exception "Crypto error : <reason> ".
[[noreturn]] void handleErrors();

// AES-ECB with PKCS#5 padding over a prepared key, block by block in place.
// Returns the padded length (0 for len 0).
size_t encryptUdpPayload(std::vector<uint8_t>& buf, size_t len, const aes_key_st& key);
// Returns the unpadded length, or 0 on a length or padding error.
size_t decryptUdpPayload(std::vector<uint8_t>& buf, size_t len, const aes_key_st& key);

} // namespace T
