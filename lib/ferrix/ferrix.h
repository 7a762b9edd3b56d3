/* ferrix: the identity-based security engine.
 *
 * A key server derives every identity's SM2 key pair from its master secret and the upper-cased
 * identity, so anyone can have any identity's public key by name; private keys live in PIN-protected
 * key files under the key folder (global attribute 9): "PrivateFiles/<IDENTITY>/private.se", reached
 * through no symbolic link below that folder and used only when they are the user's own (another is
 * named in the engine's log: FERRIX_E_KEY_FILE_REFUSED).
 *
 * Every call returns 1 on success and an error code otherwise (FERRIX_E_*; codes of the key server's
 * own, such as 20020, pass through unchanged). Texts are zero-terminated UTF-8. Memory that the engine
 * hands out is released with FreeEngineMemory and nothing else; in/out sizes carry the capacity of the
 * caller's buffer on entry and the length written on return (or needed, with FERRIX_E_BUFFER_TOO_SMALL).
 * Identity log-ins are process-wide: any valid handle sees them, and destroying a handle keeps them. */
#ifndef FERRIX_FERRIX_H
#define FERRIX_FERRIX_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#define FERRIX_STATIC_ASSERT(condition, message) static_assert(condition, message)
#else
#define FERRIX_STATIC_ASSERT(condition, message) _Static_assert(condition, message)
#endif

#define FERRIX_API __attribute__((visibility("default")))

enum FerrixResult {
  FERRIX_OK = 1,
  FERRIX_E_NO_SIGNING_KEY = -30,     /* the identity has no usable (logged-in) private key */
  FERRIX_E_NOT_STORE_FORMAT = -55,   /* SECryptDecrypt input without the store header */
  FERRIX_E_WRONG_PIN = -93,
  FERRIX_E_UNKNOWN_USER = 20020,     /* the key server does not know the identity */

  /* the engine's own codes: -1001 .. -1099 */
  FERRIX_E_INVALID_ARGUMENT = -1001,
  FERRIX_E_BAD_HANDLE = -1002,
  FERRIX_E_BUFFER_TOO_SMALL = -1003,
  FERRIX_E_BAD_BASE64 = -1004,
  FERRIX_E_NO_MEMORY = -1005,
  FERRIX_E_NO_KEY_SERVER = -1006,
  FERRIX_E_CONNECT = -1007,
  FERRIX_E_TIMEOUT = -1008,
  FERRIX_E_PROTOCOL = -1009,
  FERRIX_E_NOT_LOGGED_IN = -1010,
  FERRIX_E_KEY_EXPIRED = -1011,
  FERRIX_E_NO_SUCH_KEY = -1012,
  FERRIX_E_KEY_FILE_DAMAGED = -1013,
  FERRIX_E_FILE_IO = -1014,
  FERRIX_E_INTEGRITY = -1015,        /* SECryptDecrypt: wrong key or damaged data */
  FERRIX_E_DECRYPT = -1016,          /* CryptImportDataEx: not for this identity's key, or damaged */
  FERRIX_E_UNKNOWN_ALGORITHM = -1017,
  FERRIX_E_REVOKED = -1018,
  FERRIX_E_CRYPTO = -1019,
  FERRIX_E_NO_KEY_FOLDER = -1020,
  FERRIX_E_IDENTITY_MISMATCH = -1021,
  FERRIX_E_NOT_SUPPORTED = -1022,
  FERRIX_E_NOT_PROTECTED_MAIL = -1023, /* DecryptSignMailStringEx: no protected payload, or a damaged one */
  FERRIX_E_NOT_RECIPIENT = -1024,      /* no logged-in identity can open the content key */
  FERRIX_E_BAD_SIGNATURE = -1025,      /* the signature does not verify (or the content was changed) */
  FERRIX_E_NO_DEVICE = -1026,          /* USB keys: no plugged key at that slot, or none holds the identity */
  FERRIX_E_KEY_FILE_REFUSED = -1027    /* a key file, or a folder on its way, that another user could have
                                          chosen (a link, not this user's, writable by others): not used */
};

/* Global attributes (SetGlobalAttribute); values are texts, numbers in decimal. Attributes that the
 * system sets but the key-file engine does not act on are stored and otherwise ignored. */
enum FerrixAttribute {
  FERRIX_ATTR_KEY_STORAGE = 8,         /* 1 key files, 2 USB keys */
  FERRIX_ATTR_KEY_FOLDER = 9,
  FERRIX_ATTR_CROSS_DOMAIN_FOLDER = 22,
  FERRIX_ATTR_EXCHANGE_SSL_PORT = 23,  /* per handle (SetEngineAttribute): the machine identifier */
  FERRIX_ATTR_EXCHANGE_SERVER = 24,    /* host[:port] for ForceExchangeParameters; "0": none */
  FERRIX_ATTR_KEY_SERVER = 26,         /* host[:port] of the key server, used without exchange; "0": none */
  FERRIX_ATTR_MACHINE_ID = 32,
  FERRIX_ATTR_TIMEOUT = 38,            /* seconds for each key-server request; 0: the default (10) */
  FERRIX_ATTR_TOKEN_SERVER = 51,       /* where DownloadPrivateKeyWithToken goes; empty: the key server */
  FERRIX_ATTR_CLIENT_ID = 73,          /* sent with second-factor requests */
  FERRIX_ATTR_CLIENT_SECRET = 74       /* never logged */
};

#define FERRIX_ALGORITHM_SM4_STORE 81
/* SECryptEncrypt output is at most this much longer than its input. */
#define FERRIX_STORE_OVERHEAD 32
#define FERRIX_TEXT_SIZE 256

/* Membership status (GetMemberStatus). */
enum FerrixMemberStatus {
  FERRIX_MEMBER_ACTIVE = 0,
  FERRIX_MEMBER_NO_KEY = 1,      /* known, no key issued */
  FERRIX_MEMBER_PENDING = 2,     /* registered, waiting for activation */
  FERRIX_MEMBER_DISABLED = 3,
  FERRIX_MEMBER_LOCKED = 4,
  FERRIX_MEMBER_EXPIRED = 5
};

/* GetPrivateInfoEx: 536 bytes, the zolpex key handle in the last four. */
typedef struct FerrixPrivateInfo {
  char identity[FERRIX_TEXT_SIZE];
  char issuer[FERRIX_TEXT_SIZE];   /* the key server's system id */
  int64_t notBefore;               /* seconds since 1970 */
  int64_t notAfter;
  int32_t daysLeft;
  uint32_t keyHandle;              /* zolpex signing-key handle, 0 when none */
} FerrixPrivateInfo;
FERRIX_STATIC_ASSERT(sizeof(FerrixPrivateInfo) == 536, "private info is 536 bytes");
FERRIX_STATIC_ASSERT(offsetof(FerrixPrivateInfo, keyHandle) == 532, "key handle at offset 532");

/* Device key lists (GetDevicePrivateInfoEx, with the device calls): one key entry, 540 bytes.
 * values: [0] 1 (an SM2 key), [1] days left, [2] not-before and [3] not-after as days since 1970;
 * flags: 3 (signs and decrypts). second: the key server's system id. */
typedef struct FerrixKeyEntry {
  char identity[FERRIX_TEXT_SIZE];
  char second[FERRIX_TEXT_SIZE];
  int32_t values[4];
  uint32_t flags;
  char reserved[8];
} FerrixKeyEntry;
FERRIX_STATIC_ASSERT(sizeof(FerrixKeyEntry) == 540, "key entry is 540 bytes");

/* One device: the fields keep their offsets; the key array is a real pointer, so on 64-bit
 * systems a record is 536 bytes, not 532. Walk arrays by the type, never by byte offsets. */
typedef struct FerrixDeviceEntry {
  int32_t reserved0;
  int32_t autoLogin;               /* USB keys: the device's number ("number" in its device.ini) */
  char name[FERRIX_TEXT_SIZE];
  char path[FERRIX_TEXT_SIZE];
  int32_t reserved1;
  int32_t keyCount;
  FerrixKeyEntry* keys;
} FerrixDeviceEntry;
FERRIX_STATIC_ASSERT(offsetof(FerrixDeviceEntry, name) == 8, "device name at 8");
FERRIX_STATIC_ASSERT(offsetof(FerrixDeviceEntry, path) == 264, "device path at 264");
FERRIX_STATIC_ASSERT(offsetof(FerrixDeviceEntry, keyCount) == 524, "key count at 524");
FERRIX_STATIC_ASSERT(offsetof(FerrixDeviceEntry, keys) == 528, "key array at 528");

/* Engine handles and attributes. */
FERRIX_API int CreateFerrix(int* handle);
FERRIX_API int DestroyFerrix(int handle);
FERRIX_API int SetGlobalAttribute(int id, const char* value);
FERRIX_API int SetEngineAttribute(int handle, int id, const char* value);
/* mode 0 file only, 1 also the standard error; level 0 nothing .. 4 debug. */
FERRIX_API int SetDebugMode(int mode, int level, const char* logFile);

/* System parameters from the exchange server (attribute 24), and the revocation list from the key
 * server; force 0 uses the ones stored in the key folder ("params", "irl") when they are the user's own
 * (read as key files are; another is named in the engine's log and the server asked again). */
FERRIX_API int ForceExchangeParameters(int force);
FERRIX_API int ForceGetIRLList(int force);
FERRIX_API int SetDefaultIBCServerWithCrossDomain(const char* server, int crossDomain);

/* USB keys (attribute 8 = 2).
 *
 * Every sub-folder of the device folder (FERRIX_DEVICE_DIR, by default /media/<user>) with a complete
 * "device.ini" is a plugged key; its keys lie in "keys.se", sealed together under the device PIN.
 * Devices are listed in a stable order (by vendor id, product id and serial); slots count from 1 in
 * that order. A device whose name holds ",", ";", "|" or "$" is refused (not listed). A key's log-in
 * ends when its device is pulled. In key-file mode the device calls list no device.
 *
 * Device paths take the HID form
 *   \\?\hid#vid_096e&pid_0703&mi_00#<parent id prefix>&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}
 * and the callback set with SetDeviceMessageCallBack receives such a path and 0x8000 (arrival) or
 * 0x8004 (removal), on the engine's own watcher thread. */
typedef int (*FerrixDeviceCallback)(const char* devicePath, int type);
FERRIX_API int SetDeviceMessageCallBack(int handle, FerrixDeviceCallback callback);
/* Checks the open device and the keys logged in from devices against the plugged ones. */
FERRIX_API int RefreshDevices(void);
/* The plugged devices, engine memory released with FreePrivateInfoExData. */
FERRIX_API int GetDevicePrivateInfoEx(int handle, FerrixDeviceEntry** devices, int* count);
FERRIX_API void FreePrivateInfoExData(FerrixDeviceEntry* devices, int count);
/* "n;name;k;IDENTITY;...;name;k;...", engine memory; "0" without a device. */
FERRIX_API int GetDevicePrivateInfo(int handle, char** text);

/* Identity keys in key files, or on the open USB key in USB mode. */
FERRIX_API int GetPrivateInfoEx(int handle, const char* identity, FerrixPrivateInfo* info);
/* The device's single log-in (an empty identity opens the device without a key); keyCount: keys on it.
 * USB mode: slot 1..n picks the device, slot 0 the first holding the identity (or the first one); the
 * PIN is the device's (FERRIX_E_WRONG_PIN), also for an empty identity. */
FERRIX_API int LoginLocalDevice(int handle, int slot, const char* identity, const char* pin, int* keyCount);
/* A log-in that stays until LogoutWithUser. */
FERRIX_API int LoginLocalDeviceMulti(int handle, int flag, const char* identity, const char* pin);
FERRIX_API int Logout(int handle);
FERRIX_API int LogoutWithUser(int handle, const char* identity);
FERRIX_API int IsLogined(int handle);
/* An empty identity asks whether any identity is logged in. */
FERRIX_API int IsUserLogined(int handle, const char* identity);
/* 1 when a complete key file exists, 0 when not; container must be empty. */
FERRIX_API int IsUserExists(int handle, const char* identity, const char* container, int flag);
FERRIX_API int DeletePrivate(int handle, const char* identity);
/* Changes the PIN of the device's current key (LoginLocalDevice or ChangeCurrentUserEx); in USB mode
 * the PIN of the open device. */
FERRIX_API int ChangePassword(int handle, const char* oldPin, const char* newPin, int* changed);
FERRIX_API int CheckPrivatePeriod(int handle, const char* identity, int* daysLeft);
/* Stores a key handed out in Base64 (a sealed key record, as the key server sends it) under the
 * password that sealed it. */
FERRIX_API int PrivateContentToDevice(int handle, const char* keyText, const char* password);
/* Makes the named key (or, for a name without a key, the one stored last) the device's current one;
 * with a PIN it is also logged in. */
FERRIX_API int ChangeCurrentUserEx(int handle, const char* name, const char* pin, int flag);
/* The engine keeps no secure tunnels: always 0. */
FERRIX_API int NTLSGetConnectedCount(int handle, int reserved);

/* Key server (each one request with the engine's time-out). */
FERRIX_API int GetMemberStatus(int handle, const char* identity, int* status);
FERRIX_API int DownloadMailKey(int handle, const char* identity, const char* pin);
FERRIX_API int GetUnionToken(const char* server, const char* identity, const char* pin, const char* code, int type,
                             char** token);
FERRIX_API int DownloadPrivateKeyWithToken(int handle, const char* identity, const char* pin, const char* token,
                                           int flag);
FERRIX_API int StartUnionTwoFactorEx(const char* server, const char* identity, const char* pin, int type,
                                     char** answer);
FERRIX_API int RegisterMailIdEx(int handle, const char* identity, const char* pin, const char* requestId);
FERRIX_API int ActiveIdentityAndDownloadEx(int handle, const char* identity, const char* pin, const char* code,
                                           int flag);
FERRIX_API int ModifyServerPassword(int handle, const char* identity, const char* oldPin, const char* newPin);
FERRIX_API int ForgetPassword(int handle, const char* identity, const char* extra, int* result);
FERRIX_API int InviteRegister(int handle, const char* identity);

/* Data. */
/* SM2 with SM3, the upper-cased identity as distinguishing id, DER; a null signature asks the size. */
FERRIX_API int CryptSignDataEx(int handle, const char* identity, const unsigned char* data, unsigned int length,
                               unsigned char* signature, unsigned int* size);
/* SM2 encryption to the recipient's public key (fetched from the key server by name). */
FERRIX_API int CryptExportDataEx(int handle, const char* identity, const char* recipient, const unsigned char* data,
                                 unsigned int length, unsigned char* out, unsigned int* size);
FERRIX_API int CryptImportDataEx(int handle, const char* identity, const unsigned char* data, unsigned int length,
                                 unsigned char* out, unsigned int* size);
/* Algorithm 81: SM4 under a key derived from the key text, with header, nonce and tag
 * (FERRIX_STORE_OVERHEAD bytes in all). */
FERRIX_API int SECryptEncrypt(int algorithm, const char* key, unsigned int keyLength, unsigned char* out,
                              unsigned int* size, const unsigned char* data, unsigned int length);
FERRIX_API int SECryptDecrypt(int algorithm, const char* key, unsigned int keyLength, unsigned char* out,
                              unsigned int* size, const unsigned char* data, unsigned int length);
/* The text is zero-terminated; size returns its length without the zero. */
FERRIX_API int SMBase64Encode(const unsigned char* data, unsigned int length, char* out, unsigned int* size);
FERRIX_API int SMBase64Decode(const char* text, unsigned int length, unsigned char* out, unsigned int* size);

/* Protected mail.
 *
 * The engine reads a message file and writes an ordinary MIME message (multipart/mixed) carrying the
 * source's From, To, Cc, Subject, Date, Message-ID and References, the header "X-IBC-SecMail"
 * ("encrypted", "signed" or "encrypted signed") and three parts: a visible multipart/related part (the
 * body template as text/html with the inline image under the configured content id), the key part
 * "kuv.xml" (application/xml, filled from the key template) and the payload "payload.fxm"
 * (application/x-ferrix-mail, Base64). No Bcc header travels, outside or inside.
 *
 * Flags: low byte 2 sign, 3 encrypt, 4 or 7 both; 0x10000000 standard envelope; 0x2000000 separate
 * envelope (body from the separate-mode start and end templates when configured; with encryption
 * also "X-IBC-ENC-TYPE: Part-detached Encryption"). A zero or unknown bit: FERRIX_E_INVALID_ARGUMENT
 * and no target.
 *
 * Configuration: "NAME=VALUE" lines ending in CR LF: KUV_XML_TEMPLATE_FILE, PLIMO_BODY_FILE,
 * PLIMO_INLINERES_FILE1, PLIMO_INLINERES_IDENTITY1 (the content id), PD_BODY_TEMPLATE_FILE_START,
 * PD_BODY_TEMPLATE_FILE_END. In the key template "{ALGORITHMS}", "{SIGNER}" and "{RECIPIENTS}" are
 * replaced by XML elements. A named template that cannot be read fails the call (FERRIX_E_FILE_IO).
 *
 * Signing: SM2 with SM3, the signer's upper-cased identity as distinguishing id, over the exact source
 * bytes (without Bcc header lines); the signature travels in the payload. Encryption: a fresh content
 * key (SM4 with an integrity tag, as SECryptEncrypt) wrapped with SM2 for the sender and every To, Cc
 * and Bcc address; the wrapped keys of Bcc addresses name nobody.
 *
 * Payload (all lengths big-endian): "FXM1", kind (1 signed, 2 encrypted, 3 encrypted signed), then for
 * kind 1 the body, for kinds 2 and 3: u16 key count, per key u16 identity length, identity (empty for
 * Bcc), u16 wrapped length, wrapped key; u32 length, sealed body. Body: kind, u16 signer length, signer,
 * u32 recipients length, recipients (named addresses, comma-separated), u32 source length, source,
 * u16 signature length, signature (empty when unsigned).
 *
 * Sender: the identity given to the Ex call, else the source's From address. */
FERRIX_API int EncryptSignMailFile(int handle, const char* source, unsigned int flags, const char* target,
                                   const char* config, unsigned int configLength);
FERRIX_API int EncryptSignMailFileEx(int handle, const char* identity, const char* source, unsigned int flags,
                                     const char* target, const char* config, unsigned int configLength);
/* Tries every logged-in identity. On success: the source bytes (data, size), the signer (empty when
 * unsigned) and the named recipients, all engine memory. On failure data and signers are null and the
 * recipients are set when they could be read (FERRIX_E_NOT_RECIPIENT). */
FERRIX_API int DecryptSignMailStringEx(int handle, const char* input, unsigned int length, unsigned char** data,
                                       unsigned int* size, char** signers, char** recipients);

/* Memory. */
/* The text of a code (engine memory), or null for a code without one. */
FERRIX_API char* GetErrorMsgData(int code, int selector);
FERRIX_API void FreeEngineMemory(void* memory);
/* Loads texts ("code=text" lines, UTF-8) that GetErrorMsgData prefers to its own. */
FERRIX_API int SetErrorMsgFileName(const char* path);

#ifdef __cplusplus
}
#endif

#endif /* FERRIX_FERRIX_H */
