/* libplimoauth: the authentication client library for outside programs. Results are integers: 1 for
 * success (initAuthentication: 0) and negative codes for failures (-2009 missing or unusable argument,
 * -2021 no reply, -2027 no connection, failed send or failed TLS handshake, -221 user too long, -74 reply
 * without code), or the code of the server's "-ERR" reply.
 *
 * Words given by the caller (user, code, extra word, encryption text) must not hold CR, LF, NUL or a
 * blank, and a user is at most 64 bytes. Buffers of get_authRequest and get_responseData must hold
 * PLIMOAUTH_LINE_SIZE bytes, that of get_bindRequest PLIMOAUTH_BIND_LINE_SIZE.
 *
 * The TLS exchange trusts the system's certificate store, or the file named by the environment
 * variable PLIMO_AUTH_CA_FILE. */
#ifndef PLIMOAUTH_H
#define PLIMOAUTH_H

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

#define PLIMOAUTH_API __attribute__((visibility("default")))
#define PLIMOAUTH_LINE_SIZE 1024
#define PLIMOAUTH_BIND_LINE_SIZE 4224

struct ssl_st;

PLIMOAUTH_API int initAuthentication(const char* configPath);
PLIMOAUTH_API int initAuthenticationEx(int engineHandle);
PLIMOAUTH_API int setAuthServer(const char* host, const char* serverName, int number, int port, int sslPort);
PLIMOAUTH_API int setAuthData(const char* user, const char* boundUsers);
PLIMOAUTH_API int setDefaultLocalPorts(int p1, int p2, int p3, int p4, int p5, int p6);
PLIMOAUTH_API int setDefaultLocalPortsEx(int p1, int p2, int p3, int p4, int p5, int p6, int p7, int p8);
PLIMOAUTH_API int getLocalPorts(int* p1, int* p2, int* p3, int* p4, int* p5, int* p6);
PLIMOAUTH_API int getLocalPortsEx(int* p1, int* p2, int* p3, int* p4, int* p5, int* p6, int* p7, int* p8);
PLIMOAUTH_API int setErrorMsgFileName(const char* path);
PLIMOAUTH_API int getErrorMsgData(int code, int selector, char* buffer, int length);
PLIMOAUTH_API int deleteVerifyUser(const char* user);
PLIMOAUTH_API int loginNtls(void);
PLIMOAUTH_API int disconnectNtls(void);
PLIMOAUTH_API int getNtlsConnectedCount(void);
PLIMOAUTH_API void setCheckCallBack(void* callback);
PLIMOAUTH_API int startXTFA(const char* user, const char* code);
PLIMOAUTH_API int startBind(const char* code, const char* user, const char* extra, int force);
PLIMOAUTH_API int startBindSSL(const char* code, const char* user, const char* extra, int force);
PLIMOAUTH_API int startVerify(const char* user, char* buffer, int length);
PLIMOAUTH_API int startVerify_withfd(struct ssl_st* ssl, int fd, const char* user);
PLIMOAUTH_API int get_authRequest(const char* user, char* buffer);
PLIMOAUTH_API int get_responseData(const char* user, const char* text, char* buffer);
PLIMOAUTH_API int get_bindRequest(const char* user, char* encryptionText, char* buffer);
PLIMOAUTH_API void secauthsm3_hmac(const unsigned char* key, int keyLength, const unsigned char* data,
                                   int dataLength, unsigned char* out);
PLIMOAUTH_API bool sm2VerifyLite(const char* dataPath, const unsigned char* key, int keyLength,
                                 const char* signaturePath);

#ifdef __cplusplus
}
#endif

#endif /* PLIMOAUTH_H */
