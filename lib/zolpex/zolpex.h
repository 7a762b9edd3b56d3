#ifndef ZOLPEX_ZOLPEX_H
#define ZOLPEX_ZOLPEX_H
/*
 * zolpex: SM-series cryptography (SM2 signatures, SM3 digests, SM4 page transformation and counter mode,
 * Base64).
 *
 * Every call returns ZOLPEX_OK (1) on success and a negative ZOLPEX_ERR_* code otherwise. Lengths are
 * in bytes unless a name says bits. An output length passed by pointer holds the capacity on entry and
 * the number of bytes written on return.
 *
 * The library is safe to call from several threads at once; a single hash object must not be used by
 * two threads at the same time.
 */

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define ZOLPEX_API __attribute__((visibility("default")))
#else
#define ZOLPEX_API
#endif

#define ZOLPEX_OK 1

#define ZOLPEX_ERR_PARAM (-1001)     /* null pointer or out-of-range argument */
#define ZOLPEX_ERR_ALGORITHM (-1002) /* unknown algorithm number */
#define ZOLPEX_ERR_LENGTH (-1003)    /* input length the algorithm cannot take */
#define ZOLPEX_ERR_BUFFER (-1004)    /* output capacity too small */
#define ZOLPEX_ERR_KEY (-1005)       /* malformed key */
#define ZOLPEX_ERR_STATE (-1006)     /* object used out of order (e.g. signing before the hash is final) */
#define ZOLPEX_ERR_HANDLE (-1007)    /* unknown or released key handle */
#define ZOLPEX_ERR_CRYPTO (-1008)    /* the underlying primitive failed */

/* Algorithm numbers. */
#define ZOLPEX_ALG_SM4_CBC 83 /* SM4 in CBC mode, 128-bit key */
#define ZOLPEX_ALG_SM3 896    /* SM3 digest (32 bytes); also names SM2-over-SM3 signatures */

/* The only mode flag of GMCryptEncrypt/GMCryptDecrypt: whole blocks, no padding, length-preserving. */
#define ZOLPEX_NO_PADDING 1

#define ZOLPEX_SM3_DIGEST_LENGTH 32
#define ZOLPEX_SM4_BLOCK_LENGTH 16
#define ZOLPEX_SM2_PRIVATE_KEY_LENGTH 32
#define ZOLPEX_SM2_MAX_SIGNATURE_LENGTH 72 /* DER SEQUENCE of r and s */

typedef struct ZolpexHash ZolpexHash;
typedef struct ZolpexPubKey ZolpexPubKey;
typedef struct ZolpexLibCtx ZolpexLibCtx;

/* A private signing key held in the library's key table; 0 is never a valid handle. */
typedef uint32_t ZolpexKeyHandle;

/* ---- SM4 page transformation ----
 * alg: ZOLPEX_ALG_SM4_CBC. key: keyBits/8 bytes, keyBits must be 128. iv: 16 bytes with ivLen 16, or
 * NULL with ivLen 0 for a zero IV. outLen: capacity in (at least inLen), bytes written out (= inLen).
 * inLen must be a multiple of 16. mode: ZOLPEX_NO_PADDING. out may equal in. */
ZOLPEX_API int GMCryptEncrypt(int alg, const unsigned char* key, unsigned int keyBits, const unsigned char* iv,
                              unsigned int ivLen, unsigned char* out, unsigned int* outLen,
                              const unsigned char* in, unsigned int inLen, int mode);
ZOLPEX_API int GMCryptDecrypt(int alg, const unsigned char* key, unsigned int keyBits, const unsigned char* iv,
                              unsigned int ivLen, unsigned char* out, unsigned int* outLen,
                              const unsigned char* in, unsigned int inLen, int mode);

/* ---- SM4 counter mode ----
 * key: 16 bytes. iv: the 16-byte first counter block; each further block's counter is the one before
 * plus one, as a 128-bit big-endian number (all ones wraps to zero). Any length, a last partial block
 * included; encryption and decryption are the same call. out may equal in but must not otherwise
 * overlap it. The round keys and the keystream are wiped before the call returns. */
ZOLPEX_API int GMCryptSm4Ctr(const unsigned char* key, const unsigned char* iv, const unsigned char* in,
                             size_t length, unsigned char* out);

/* ---- SM3 hashing ----
 * GMCryptGenHash makes a hash object for alg ZOLPEX_ALG_SM3 (flags must be 0); GMCryptHashInit starts
 * (or restarts) a digest. GMCryptHashFinal with out == NULL keeps the digest in the object for
 * GMCryptSignHash; with an output buffer (*outLen >= 32) it also copies it out. */
ZOLPEX_API int GMCryptGenHash(ZolpexHash** hash, int alg, int flags);
ZOLPEX_API int GMCryptHashInit(ZolpexHash* hash);
ZOLPEX_API int GMCryptHashUpdate(ZolpexHash* hash, const unsigned char* data, unsigned int length);
ZOLPEX_API int GMCryptHashFinal(ZolpexHash* hash, unsigned char* out, unsigned int* outLen);
ZOLPEX_API int GMCryptDestroyHash(ZolpexHash* hash);

/* ---- SM2 key table (filled by the security engine) ----
 * GMRegisterSM2PrivateKey takes a 32-byte big-endian private scalar and returns a fresh handle; handles
 * are never reused, so a released handle cannot sign with somebody else's key. */
ZOLPEX_API int GMRegisterSM2PrivateKey(const unsigned char* privateKey, unsigned int length,
                                       ZolpexKeyHandle* handle);
ZOLPEX_API int GMReleaseKeyHandle(ZolpexKeyHandle handle);

/* ---- SM2 signatures over an SM3 digest ----
 * GMCryptSignHash signs the final digest of the hash object with the key of the handle; the signature
 * is DER (at most ZOLPEX_SM2_MAX_SIGNATURE_LENGTH bytes). */
ZOLPEX_API int GMCryptSignHash(ZolpexKeyHandle handle, ZolpexHash* hash, unsigned char* signature,
                               unsigned int* signatureLength);

/* Public keys from memory: a 65-byte point (0x04 || X || Y), 64 bytes X || Y, or a DER
 * SubjectPublicKeyInfo of an SM2 key. reserved must be 0. */
ZOLPEX_API int CreateLibCtx(ZolpexLibCtx** ctx);
ZOLPEX_API int DestroyLibCtx(ZolpexLibCtx* ctx);
ZOLPEX_API int CreateSM2PubKeyObjectFromMem(ZolpexPubKey** key, const unsigned char* bytes, unsigned int length,
                                            int reserved);
ZOLPEX_API int DestroyPubKeyObject(ZolpexPubKey* key);

/* Checks a signature over a 32-byte digest (alg ZOLPEX_ALG_SM3). Returns ZOLPEX_OK when the check
 * could be made; *verdict is then 1 for a valid signature and 0 otherwise (a malformed one included). */
ZOLPEX_API int GMCryptVerifySignData(const ZolpexPubKey* key, int alg, const unsigned char* digest,
                                     unsigned int digestLength, const unsigned char* signature,
                                     unsigned int signatureLength, int* verdict);

/* ---- Base64 ----
 * Standard alphabet with padding, no line breaks. *outLen must leave room for the text and its
 * terminating zero; on return it is the text's length without the zero. */
ZOLPEX_API int GMBase64Encode(const unsigned char* in, unsigned int length, char* out, unsigned int* outLen);

#ifdef __cplusplus
}
#endif

#endif /* ZOLPEX_ZOLPEX_H */
