#pragma once
// The bridge to the security engine (lib/ferrix): one engine per process, reached through static
// operations over module state. It sets the engine up from "setup.ini", logs in the identity keys the
// account manager registered, downloads, registers, activates and deletes keys, protects and verifies
// mail, encrypts stored mail files under each account's local-store key and keeps the lock passwords.
//
// Results follow the engine: 1 is success, anything else an error code that is passed on, except
// where an operation says otherwise (the set-up and the key-map operations answer 0 for done, the
// lock passwords follow the database: 0 for success or a match).
//
// Threads: every operation may be called from any thread. The set-up (init_engine) runs under one
// set-up mutex; the key map, the pending registrations and the token server address have a lock of
// their own.

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "runtime/FileUtil.h"
#include "security/EngineBuffer.h"

// The thirteen engine settings of "setup.ini", section "setup", as they travel between the settings
// RPCs and the set-up. The member names are the file's keys.
struct SetupValues {
  std::string m_UseIBC;
  std::string m_IBCAddress;
  std::string m_UseIBCWithParam;
  std::string m_IBCAddressWithParam;
  std::string m_ExchangeServerIP;
  std::string m_UseCrossDomain;
  std::string m_ExchangeServerSSLPort;
  std::string m_ExchangeServerPort;
  std::string m_UseDefaultIBCServer;
  std::string m_DefaultIBCServer;
  std::string m_VerifyCertType;
  std::string m_IBCKey;
  std::string m_SOAPTimeout;
};

// One USB key the bridge knows of: plugged in, listed by the engine or logged in.
struct UsbKeyInfo {
  static constexpr int kPulled = 0;
  static constexpr int kPlugged = 1;
  static constexpr int kListed = 2;
  static constexpr int kLoggedIn = 3;

  std::string vid;     // "VID_" and four hexadecimal digits, as in the device path
  std::string pid;     // "PID_" and four hexadecimal digits
  std::string serial;  // the device instance part that matches the engine's device path
  std::string pin;     // the PIN of the last log-in (empty before); never logged
  std::string email;   // the identity logged in with that PIN
  int state = kPulled; // anything but kPulled counts as present
  std::string name;
  int keyCount = 0;
  std::set<std::string> identities;  // as the engine writes them (upper case)
};

namespace platform {
struct DeviceBroadcast;
}

// Engine flags and the configuration text for one protected-mail operation.
struct MailFileConfig {
  unsigned flags = 0;
  std::string text;
};

class SecurityTool {
 public:
  // Result codes of the bridge's own (the engine's codes pass through beside them).
  static constexpr int kOk = 1;
  static constexpr int kSetupFailed = -9999;         // the parameter exchange failed; retried next call
  static constexpr int kKeyNotReady = -2002;         // isKeyReady: no key, or not logged in
  static constexpr int kNoUsbKeyPin = -2005;         // signing in USB mode without a stored PIN
  static constexpr int kNoStoreKey = -11;            // the account has no usable local-store key
  static constexpr int kOldFormatFile = -55;         // a mail file written by an older installation (DES)
  static constexpr int kFileError = -36;             // a mail file cannot be opened, written or replaced
  static constexpr int kNoMemory = -37;              // a mail file's buffer cannot be allocated
  static constexpr int kMailCallFailed = -3;         // a mail call threw
  static constexpr int kMissingArgument = -2009;     // key download with a token, second-factor request
  static constexpr int kInvalidArgument = -1001;     // the engine's own code: a text too long, a bad value
  static constexpr int kSetupFileIo = -1014;         // "setup.ini" could not be written
  static constexpr int kMaxTextLength = 255;         // e-mail addresses, PINs and codes

  // ---- Set-up -----------------------------------------------------------------------------------
  // Start-up job (last on the pool): screen-lock query, key directory, data version, engine set-up. 0.
  static int InitSDK();
  // Brings the engine's data to the current version ("FerrixDataVersion"). Also the start-up mode word
  // "dataupdate". 0.
  static int VersionCheck();
  // Creates the engine when there is none, exchanges the parameters until that has succeeded once and
  // logs in every registered key not logged in yet. 0, or kSetupFailed.
  static int init_engine();
  // Engine logging, machine identifier, then setCorssAttr over "setup.ini"'s values.
  static int InitCrossSet();
  // Applies the settings to the engine (key folder, storage mode, servers, parameter exchange).
  // 1, or the failing engine code. `force` forces a new parameter exchange.
  static int setCorssAttr(const SetupValues& values, const std::string& userDataDir, int timeout, int force);
  // Creates "setup.ini" with the defaults when it cannot be read. 0, or -1 when it cannot be written.
  static int writeDefaultSetupIni(const std::string& path);
  // The key directory: the user data directory + "/ibc".
  static void initIbcDir();
  static std::string getIbcDir();
  // 1 when there is no engine, else DestroyFerrix's result; the exchange status stays.
  static int destroyEngine();
  // 1 after running init_engine (whose result is not passed on).
  static int isReg();
  // 1 key files, 2 USB keys; waits (bounded) while the settings were never applied, then answers 0.
  static int getKeyStorage();
  // The process's engine handle (below 1 while there is none).
  static int getEngineHandle();
  // The handle, creating the engine when there is none (for callers that use the engine directly).
  static int createEngineIfNone();

  // ---- Identity keys ----------------------------------------------------------------------------
  // Registers or replaces an identity's PIN and protected local-store key; the entry is not logged in
  // until the next init_engine. 0; a text over kMaxTextLength bytes: kInvalidArgument.
  static int setKeyEntry(const std::string& email, const std::string& pin, const std::string& protectedStoreKey);
  // 1 when the identity's key is present, else 0 or the engine's code.
  static int isUserExists(const std::string& email);
  // Logs the identity's key in (a local key file with the PIN, else downloaded from the key server).
  // 1, -93 (wrong PIN), 10001..10005 (membership), -1 or the engine's code.
  static int DownloadKey(const std::string& email, const std::string& pin);
  // init_engine's code when it is not 0, else DownloadKey.
  static int initAndDownloadKey(const std::string& email, const std::string& pin);
  // Downloads the key with a second-factor code (after GetVerifyCode). kMissingArgument for a missing
  // argument or when no second-factor request was made; else the engine's code (1 success).
  static int DownloadKeyWithToken(const std::string& email, const std::string& pin, const std::string& code);
  // DeletePrivate's result (1 success), -1 when it threw.
  static int deleteKeyById(const std::string& email);
  // Ends everything the identity can still do in this process: its key entry (PIN and local-store key)
  // is forgotten, so no later set-up logs it in again, and the engine logs it out (LogoutWithUser),
  // whether its key is a file, a file that could not be removed or a USB key. 1 (also without an
  // engine: nothing is logged in then), kInvalidArgument or the engine's code.
  static int logoutIdentity(const std::string& email);
  // Changes the PIN on the key server and then on the key file. 1 or the first failing code.
  static int modifyKeyPassword(const std::string& email, const std::string& oldPin, const std::string& newPin);
  // RegisterMailIdEx's result; the pair stays pending until a verification code activates it.
  static int registerMailId(const std::string& email, const std::string& pin);
  // Tries the code on every pending registration ("registibc" event on success). 1 or init_engine's code.
  static int activeAndDownloadEx(const std::string& code);
  // 1 when the identity's key is present and logged in, kKeyNotReady when not, or init_engine's code.
  static int isKeyReady(const std::string& email);
  // 0 -> 1, 1..5 -> 10001..10005, anything else unchanged.
  static int memberStatusToCode(int status);
  // Whether the marker file "GetMemberStatusUserAllWaysExist" is present in the working directory.
  static bool memberStatusOverride();

  // ---- Protected mail ---------------------------------------------------------------------------
  // One configuration line: name + "=" + value + "\r\n" (a file value resolved in the style folder,
  // else the default folder).
  static std::string getTemplatePath(const std::string& name, const std::string& value, bool isFile);
  // Engine flags and configuration text for an operation flag (tens: operation, units: variant).
  static MailFileConfig getEncryptSignMailFileConfigBy(int operationFlag, int mode);
  // The first line of "config/enc.mode" as a number; 0 when missing.
  static int getCurrentEncryptMode();
  // Encrypts and/or signs the message file `source` into `target`. `sender` empty: no identity given.
  // 1, kMailCallFailed, kNoUsbKeyPin, init_engine's code or the engine's code.
  static int encryMailFile(const std::string& source, const std::string& target, int operationFlag,
                           const std::string& sender);
  // Decrypts and/or verifies a protected mail held in memory. On 1 `out` holds the source bytes
  // (data, size), the signers (second) and the recipients (third), engine memory. On failure data is
  // null; the recipients are still set when they could be read.
  static int decryMailMemNoCopy(const char* text, std::size_t length, EngineBuffer& out,
                                const std::string& identity);
  // Signs a text for the identity-based server log-in: Base64 of (hex signature + "+" + identity).
  // 1, -1 (no text), -2 (no memory), -5 (exception), init_engine's or the engine's code.
  static int CryptSignDatas(const char* text, const std::string& identity, EngineBuffer& out);

  // ---- Local-store encryption ---------------------------------------------------------------------
  // The protected form of a new local-store key for the identity; empty when protection fails or the
  // e-mail address is not usable.
  static std::string newLocalStoreKey(const std::string& email);
  // The clear local-store key; empty when recovery fails.
  static std::string decryptLocalStoreKey(const std::string& email, const std::string& protectedKey);
  // Encrypts the bytes under the account's key and replaces the file whole (0600), synced unless
  // the caller syncs a group of files itself (FileUtil::Durability).
  // 1, kNoStoreKey, kFileError (the old file stays) or the engine's code.
  static int SM4CryptEncryptToFile(const void* bytes, std::size_t length, const std::string& account,
                                   const std::string& path,
                                   FileUtil::Durability durability = FileUtil::Durability::Synced);
  // Reads and decrypts a mail file; `out` is set only on 1.
  // 1, kNoStoreKey, kFileError, kNoMemory or the engine's code.
  static int SM4CryptDecryptFile(const std::string& account, const std::string& path, std::string& out);
  // Decrypts bytes with a key text into service memory. The engine's code, or kNoMemory.
  static int SM4CryptDecrypt(const char* key, unsigned keyLength, EngineBuffer& out, const void* bytes,
                             std::size_t length);
  // Recovers data protected for the identity (Base64 text). 1 or the engine's code; out: clear bytes.
  static int importData(const std::string& base64, const std::string& identity, EngineBuffer& out);
  // Protects data for the identity. 1 or the engine's code; out: the Base64 text (size = its length).
  static int exportData(const std::string& identity, const std::string& clear, EngineBuffer& out);

  // ---- Lock passwords -----------------------------------------------------------------------------
  // 1 when a screen lock is stored (asked from the database each time), else 0.
  static int isScreenLockSet();
  // The database's result (0 success), -1 when no code can be made; an empty password clears the lock.
  static int setScreenLockPwd(const std::string& password);
  // 0 when the password opens the lock, 1 when not, -1 on a database failure. Empty never matches.
  static int validScreenLockPwd(const std::string& password);
  static int setFolderLockPwd(int folderId, const std::string& password);
  static int validFolderLockPwd(int folderId, const std::string& password);
  static int setABookGroupLockPwd(int groupId, const std::string& password);
  static int validABookGroupLockPwd(int groupId, const std::string& password);

  // ---- Engine settings and second-factor codes ------------------------------------------------------
  // Checks, stores and applies the thirteen settings. `result` (also returned) is 1 until the engine
  // is configured, then setCorssAttr's result; kInvalidArgument when a value is refused
  // (the file is then unchanged), kSetupFileIo when the file cannot be written.
  static int SetGlobalAttr(const SetupValues& values, int& result);
  // The settings as a JSON object in the file's display order. 1.
  static int GetGlobalAttr(std::string& out);
  // Asks the second-factor service to send a code. 1 with the engine's answer in `out`; otherwise the
  // engine's code (kMissingArgument for a missing argument or no server) with the error text in `out`.
  static int GetVerifyCode(const std::string& identity, const std::string& pin, const std::string& server,
                           EngineBuffer& out);
  // The engine's text for the code ("登陆" read as "登录"); empty when it has none.
  static std::string getEngineErrorMsg(int code);

  // ---- USB keys ---------------------------------------------------------------------------------
  // The USB key list (process-wide, insertion order, positions from 1) and its operations; one lock
  // guards the list, the PINs in it and the awaited identity.
  static void setUsbKeyPresence(bool pluggedIn, const std::string& vid, const std::string& pid,
                                const std::string& serial);
  // Position of the first present record listing the e-mail (upper-cased); 0 when none.
  static int findUsbKeyIndex(const std::string& email);
  // Position of the first record with an identity, and its smallest identity; 0 when none.
  static int firstUsbKeyIdentity(std::string& email);
  // The PIN of the first present record listing the e-mail; empty when none.
  static std::string getUsbKeyPin(const std::string& email);
  // The record of that device gets the e-mail, the PIN and the logged-in state.
  static void markUsbKeyLoggedIn(const std::string& email, const std::string& pin, const std::string& vid,
                                 const std::string& pid, const std::string& serial);
  // Empties the list; the PINs are wiped.
  static void clearUsbKeyList();
  // A copy of the list (tests and diagnostics).
  static std::vector<UsbKeyInfo> usbKeyList();

  static int isKnownUsbKey(const std::string& vid, const std::string& pid);
  // 0, -1 (three "#"-parts or fewer) or -2 (no vendor and product id).
  static int parseDevicePath(const std::string& path, std::string& bus, std::string& vid, std::string& pid,
                             std::string& serial);
  // The USB device's "ParentIdPrefix" from the registry (empty when absent). 0, or -1 without "#".
  static int getParentIdPrefix(const std::string& path, std::string& prefix);
  // The device window's handler: 1 when the broadcast is about a known USB key, else 0.
  static int keyDeviceMessage(const platform::DeviceBroadcast& broadcast, int event);
  // The callback handed to the engine. 1.
  static int DeviceMessageCB(const char* devicePath, int type);
  // Asks the engine to re-read its devices on a short-lived thread. 0.
  static int startRefreshDevicesThread();
  // Starts the process's device notifier (the device window's stand-in). 0, or -1 when one runs
  // already or none can start.
  static int deviceWindowThread();

  // Whether automatic USB-key switching is on: the file "config/UKEY_AUTO_SWITCH" of the
  // installation, looked at once, at the first use.
  static bool usbAutoSwitch();
  static void setUsbAutoSwitchForTests(bool on);

  // The engine's devices and keys as one text (per device "i,number,name,path," and its keys
  // "identity|second|n|n|n|n|u$$", devices closed by ";"). 0, or init_engine's code.
  static int getPrivateKeyList(std::string& out);
  // Appends a record per well-formed device of the text to `list`. 0; -1 for an empty text; -2
  // when it has no device part.
  static int parseDevPrviteKeyStr(std::vector<UsbKeyInfo>& list, const std::string& text);
  // Logs the USB key in for the e-mail (slot 0: the key that lists it). LoginLocalDevice's result
  // with its key count, init_engine's code, or kInvalidArgument for a text over 255 bytes.
  static int loginUSB(const std::string& email, const std::string& pin, int& count, int slot);
  // 1 (no device or nothing to do), 2 (the identity needs a USB key log-in), 3 (ready) or an engine
  // code; `out` is the engine's device text annotated per device with "1"/"0" (lists the e-mail).
  static int getDeviceInfo(std::string& out, const std::string& email);
  // The engine's device text with "1"/"0" after each device's identities (lists the e-mail or not);
  // a text with fewer fields than its counts announce is read to its end, never past it.
  static std::string annotateDeviceInfo(const std::string& info, const std::string& email);
  // Changes the PIN of the first USB key; in USB mode a success also empties the list and sets the
  // engine up again. 1 or the failing code.
  static int changeUSBKeyPassword(const std::string& oldPin, const std::string& newPin);
  // Logs in the identity's USB key with its stored PIN. True when that worked; on a failed log-in
  // the list is emptied. False without a stored PIN.
  static bool switchUsbKey(const std::string& identity);
};
