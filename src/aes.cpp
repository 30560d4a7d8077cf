// aes.cpp - AES-128-CBC decryption of encrypted media segments with OpenSSL's EVP
//
// An encrypted segment is decrypted whole, once it has all arrived, so a segment cut short
// never gives half its audio. The cipher runs in place: CBC decryption never writes ahead of
// what it has read.

#include "aes.h"

#include "error.h"

#include <climits>

#include <dlfcn.h>

#include <openssl/evp.h>

// The soname of the OpenSSL 3 series, whose ABI the headers we build with describe.
static const char CRYPTO_LIBRARY[] = "libcrypto.so.3";

// Every libcrypto function this file calls, each named once, as in tls.cpp.
#define AES_FUNCTIONS(X)                                                                           \
    X(EVP_CIPHER_CTX_free)                                                                         \
    X(EVP_CIPHER_CTX_new)                                                                          \
    X(EVP_DecryptFinal_ex)                                                                         \
    X(EVP_DecryptInit_ex)                                                                          \
    X(EVP_DecryptUpdate)                                                                           \
    X(EVP_aes_128_cbc)

// The libcrypto functions, typed by the headers' own declarations; set by load_crypto.
static struct {
#define AES_POINTER(name) decltype(&::name) name;
    AES_FUNCTIONS(AES_POINTER)
#undef AES_POINTER
} crypto;
static BOOL crypto_loaded = FALSE; // libcrypto is loaded and every member set; load_crypto

//==== The library ====

// load_crypto: libcrypto loaded and the table filled, once per run. A failed load is reported
// and tried again at the next encrypted segment. Returns TRUE, or FALSE after reporting.
static BOOL load_crypto()
{
    if (crypto_loaded) return TRUE;
    void *library = dlopen(CRYPTO_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    BOOL ok = library != nullptr;
#define AES_RESOLVE(name)                                                                          \
    if (ok) {                                                                                      \
        void *found = dlsym(library, #name);                                                       \
        ok = found != nullptr;                                                                     \
        crypto.name = reinterpret_cast<decltype(crypto.name)>(found);                              \
    }
    AES_FUNCTIONS(AES_RESOLVE)
#undef AES_RESOLVE
    if (!ok) {
        const char *why = dlerror();
        scream(MSG_ERROR, "encrypted segments need OpenSSL (%s): %s\n", CRYPTO_LIBRARY,
               why != nullptr ? why : "no reason given");
        return FALSE;
    }
    crypto_loaded = TRUE;
    return TRUE;
}

//==== Decryption ====

void aes_iv_of_sequence(unsigned long long sequence, unsigned char iv[AES_IV_BYTES])
{
    for (size_t i = 0; i < AES_IV_BYTES; i++) {
        const size_t shift = 8 * (AES_IV_BYTES - 1 - i);
        iv[i] = shift < 64 ? (unsigned char)(sequence >> shift) : 0;
    }
}

BOOL aes_decrypt(unsigned char *data, size_t *length, const unsigned char key[AES_KEY_BYTES],
                 const unsigned char iv[AES_IV_BYTES], const char *what)
{
    if (*length == 0 || *length % 16 != 0 || *length > (size_t)INT_MAX) {
        scream(MSG_ERROR, "cannot decrypt %s: %zu bytes are no whole number of AES blocks\n", what,
               *length);
        return FALSE;
    }
    if (!load_crypto()) return FALSE;
    EVP_CIPHER_CTX *context = crypto.EVP_CIPHER_CTX_new();
    int plain = 0;
    int last = 0;
    const BOOL ok =
        context != nullptr &&
        crypto.EVP_DecryptInit_ex(context, crypto.EVP_aes_128_cbc(), nullptr, key, iv) == 1 &&
        crypto.EVP_DecryptUpdate(context, data, &plain, data, (int)*length) == 1 &&
        crypto.EVP_DecryptFinal_ex(context, data + plain, &last) == 1;
    crypto.EVP_CIPHER_CTX_free(context);
    if (!ok) {
        scream(MSG_ERROR, "cannot decrypt %s: no valid padding at its end (a wrong key?)\n", what);
        return FALSE;
    }
    *length = (size_t)plain + (size_t)last;
    return TRUE;
}
