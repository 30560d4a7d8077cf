// aes.h - AES-128-CBC decryption of encrypted media segments with OpenSSL's EVP; libcrypto is
// loaded on the first encrypted segment, so a run that never meets one never maps it
#ifndef KESTRUNE_AES_H
#define KESTRUNE_AES_H

#include "types.h"

#include <cstddef>

// The bytes of an AES-128 key and of a CBC initialisation vector.
constexpr size_t AES_KEY_BYTES = 16;
constexpr size_t AES_IV_BYTES = 16;

// aes_iv_of_sequence: the initialisation vector a segment without one of its own uses: its
// media sequence number as a 128-bit big-endian integer.
void aes_iv_of_sequence(unsigned long long sequence, unsigned char iv[AES_IV_BYTES]);

// aes_decrypt: decrypt the *length bytes at data in place with key and iv, AES-128 in CBC mode
// with PKCS#7 padding, and set *length to the plain bytes, the padding removed. Returns TRUE, or
// FALSE after reporting: libcrypto missing, a length that is no whole number of blocks, or
// padding that is not there (a wrong key, a cut or damaged segment), what names the segment.
BOOL aes_decrypt(unsigned char *data, size_t *length, const unsigned char key[AES_KEY_BYTES],
                 const unsigned char iv[AES_IV_BYTES], const char *what);

#endif
