// Identity keys against the in-process key server: download, log-ins, PINs, deletion, signatures,
// export and import.
#include "FerrixTestSupport.h"

#include "ferrix/KeyFile.h"
#include "ferrix/SmCrypto.h"
#include "ferrix/Wire.h"
#include "zolpex/zolpex.h"

#include <sys/stat.h>

#include <cstring>

namespace ferrixtest {
namespace {

class EngineKeys : public ServerEngineTest {
 protected:
  // The identity's public key as anyone can fetch it by name.
  ferrix::Pkey publicKeyByName(const std::string& identity) {
    ferrix::Reply reply;
    ferrix::Endpoint endpoint;
    EXPECT_TRUE(ferrix::parseEndpoint(server_->address(), endpoint));
    EXPECT_EQ(ferrix::WireStatus::Ok, ferrix::exchange(endpoint, {"PUBKEY", identity}, 5000, reply));
    ferrix::Bytes point;
    EXPECT_TRUE(!reply.words.empty() && ferrix::fromHex(reply.words[0], point));
    return ferrix::sm2PublicKeyFromPoint(point);
  }
};

TEST_F(EngineKeys, ActivationDownloadsAndLogsTheKeyIn) {
  enrol(*server_, "alice@example.com", "pin-1");
  EXPECT_EQ(1, IsUserExists(handle_, "alice@example.com", "", 1));
  EXPECT_EQ(1, IsUserLogined(handle_, "ALICE@example.com"));
  const std::string text = testsupport::readFile(keyFile("alice@example.com"));
  EXPECT_EQ(0u, text.find("-----BEGIN IBC PRIVATE KEY-----\n"));
  EXPECT_NE(std::string::npos, text.find("-----END IBC PRIVATE KEY-----"));
  struct stat info {};
  ASSERT_EQ(0, ::stat(keyFile("alice@example.com").c_str(), &info));
  EXPECT_EQ(0600u, info.st_mode & 0777);
  int days = 0;
  EXPECT_EQ(1, CheckPrivatePeriod(handle_, "alice@example.com", &days));
  EXPECT_GE(days, 364);
  for (const auto& line : server_->requestLog()) EXPECT_EQ(std::string::npos, line.find("pin-1")) << line;
}

TEST_F(EngineKeys, DownloadNeedsTheServerPasswordAndAnActiveUser) {
  EXPECT_EQ(FERRIX_E_UNKNOWN_USER, DownloadMailKey(handle_, "nobody@example.com", "x"));
  identities_.push_back("bob@example.com");
  ASSERT_EQ(1, RegisterMailIdEx(handle_, "bob@example.com", "pw", "r"));
  EXPECT_EQ(20022, DownloadMailKey(handle_, "bob@example.com", "pw"));  // not activated yet
  ASSERT_EQ(1, ActiveIdentityAndDownloadEx(handle_, "bob@example.com", "pw", server_->lastCode("bob@example.com").c_str(), 1));
  ASSERT_EQ(1, LogoutWithUser(handle_, "bob@example.com"));
  ASSERT_EQ(1, DeletePrivate(handle_, "bob@example.com"));
  EXPECT_EQ(20021, DownloadMailKey(handle_, "bob@example.com", "wrong"));
  EXPECT_EQ(1, DownloadMailKey(handle_, "bob@example.com", "pw"));
  EXPECT_EQ(1, IsUserLogined(handle_, "bob@example.com"));
}

TEST_F(EngineKeys, WrongPinIsRefusedAndLeavesNoLogin) {
  enrol(*server_, "alice@example.com", "pin-1");
  ASSERT_EQ(1, LogoutWithUser(handle_, "alice@example.com"));
  EXPECT_EQ(FERRIX_E_WRONG_PIN, LoginLocalDeviceMulti(handle_, 1, "alice@example.com", "pin-2"));
  EXPECT_EQ(0, IsUserLogined(handle_, "alice@example.com"));
  int count = -1;
  EXPECT_EQ(FERRIX_E_WRONG_PIN, LoginLocalDevice(handle_, 0, "alice@example.com", "", &count));
  EXPECT_EQ(FERRIX_E_NO_SUCH_KEY, LoginLocalDeviceMulti(handle_, 1, "carol@example.com", "pin-1"));
}

TEST_F(EngineKeys, LogoutRules) {
  enrol(*server_, "alice@example.com", "pin-a");
  enrol(*server_, "bob@example.com", "pin-b");
  ASSERT_EQ(1, LogoutWithUser(handle_, "bob@example.com"));
  // Bob on the device (single), Alice by the multi log-in of her download.
  int count = 0;
  ASSERT_EQ(1, LoginLocalDevice(handle_, 0, "bob@example.com", "pin-b", &count));
  EXPECT_EQ(2, count);
  EXPECT_EQ(1, IsLogined(handle_));

  // A log-in is the process's, not the handle's.
  int other = 0;
  ASSERT_EQ(1, CreateFerrix(&other));
  EXPECT_EQ(1, IsUserLogined(other, "bob@example.com"));
  ASSERT_EQ(1, DestroyFerrix(other));
  EXPECT_EQ(1, IsUserLogined(handle_, "bob@example.com"));
  EXPECT_EQ(FERRIX_E_BAD_HANDLE, IsUserLogined(other, "bob@example.com"));
  EXPECT_EQ(FERRIX_E_BAD_HANDLE, DestroyFerrix(other));

  // Logout ends only the device log-in.
  ASSERT_EQ(1, Logout(handle_));
  EXPECT_EQ(0, IsLogined(handle_));
  EXPECT_EQ(0, IsUserLogined(handle_, "bob@example.com"));
  EXPECT_EQ(1, IsUserLogined(handle_, "alice@example.com"));
  EXPECT_EQ(1, IsUserLogined(handle_, ""));
  ASSERT_EQ(1, LogoutWithUser(handle_, "alice@example.com"));
  EXPECT_EQ(0, IsUserLogined(handle_, ""));

  // A second device log-in replaces the first.
  ASSERT_EQ(1, LoginLocalDevice(handle_, 0, "alice@example.com", "pin-a", &count));
  ASSERT_EQ(1, LoginLocalDevice(handle_, 0, "bob@example.com", "pin-b", &count));
  EXPECT_EQ(0, IsUserLogined(handle_, "alice@example.com"));
  EXPECT_EQ(1, IsUserLogined(handle_, "bob@example.com"));
}

TEST_F(EngineKeys, DeleteRemovesFileAndLogin) {
  enrol(*server_, "alice@example.com", "pin-1");
  ASSERT_EQ(1, DeletePrivate(handle_, "Alice@Example.com"));
  EXPECT_FALSE(testsupport::pathExists(keyFile("alice@example.com")));
  EXPECT_EQ(0, IsUserLogined(handle_, "alice@example.com"));
  EXPECT_EQ(0, IsUserExists(handle_, "alice@example.com", "", 1));
  EXPECT_EQ(FERRIX_E_NO_SUCH_KEY, DeletePrivate(handle_, "alice@example.com"));
  for (const char* bad : {"", "..", "a/b", "../../etc"}) {
    EXPECT_EQ(FERRIX_E_INVALID_ARGUMENT, DeletePrivate(handle_, bad)) << bad;
  }
}

TEST_F(EngineKeys, PinChangeReprotectsTheKeyFile) {
  enrol(*server_, "alice@example.com", "old-pin");
  int out = 0;
  EXPECT_EQ(FERRIX_E_NOT_LOGGED_IN, ChangePassword(handle_, "old-pin", "new-pin", &out));
  ASSERT_EQ(1, LoginLocalDevice(handle_, 0, "alice@example.com", "old-pin", &out));
  EXPECT_EQ(FERRIX_E_WRONG_PIN, ChangePassword(handle_, "not-it", "new-pin", &out));
  ASSERT_EQ(1, ModifyServerPassword(handle_, "alice@example.com", "old-pin", "new-pin"));
  ASSERT_EQ(1, ChangePassword(handle_, "old-pin", "new-pin", &out));
  EXPECT_EQ(1, out);
  ASSERT_EQ(1, Logout(handle_));
  ASSERT_EQ(1, LogoutWithUser(handle_, "alice@example.com"));
  EXPECT_EQ(FERRIX_E_WRONG_PIN, LoginLocalDeviceMulti(handle_, 1, "alice@example.com", "old-pin"));
  EXPECT_EQ(1, LoginLocalDeviceMulti(handle_, 1, "alice@example.com", "new-pin"));
  EXPECT_EQ(20021, ModifyServerPassword(handle_, "alice@example.com", "old-pin", "x"));
}

TEST_F(EngineKeys, DamagedKeyFileIsToldApartFromAWrongPin) {
  enrol(*server_, "alice@example.com", "pin-1");
  ASSERT_EQ(1, LogoutWithUser(handle_, "alice@example.com"));
  const std::string good = testsupport::readFile(keyFile("alice@example.com"));

  std::string flipped = good;
  flipped[good.find('\n') + 40] ^= 0x01;  // one Base64 letter of the body
  std::string noEnd = good.substr(0, good.find("-----END"));
  const std::vector<std::pair<std::string, int>> cases = {
      {flipped, FERRIX_E_KEY_FILE_DAMAGED}, {noEnd, FERRIX_E_KEY_FILE_DAMAGED}, {"", FERRIX_E_KEY_FILE_DAMAGED}};
  for (const auto& c : cases) {
    testsupport::writeFile(keyFile("alice@example.com"), c.first);
    EXPECT_EQ(c.second, LoginLocalDeviceMulti(handle_, 1, "alice@example.com", "pin-1"));
    EXPECT_EQ(0, IsUserLogined(handle_, "alice@example.com"));
  }
  EXPECT_EQ(0, IsUserExists(handle_, "alice@example.com", "", 1));  // no END line

  // Another identity's key copied into Alice's folder is not Alice's key.
  enrol(*server_, "bob@example.com", "pin-1");
  testsupport::writeFile(keyFile("alice@example.com"), testsupport::readFile(keyFile("bob@example.com")));
  EXPECT_EQ(FERRIX_E_IDENTITY_MISMATCH, LoginLocalDeviceMulti(handle_, 1, "alice@example.com", "pin-1"));
}

TEST_F(EngineKeys, SignatureVerifiesAgainstThePublicKeyFetchedByName) {
  enrol(*server_, "alice@example.com", "pin-1");
  const std::string message = "challenge 1234";
  const auto* data = reinterpret_cast<const unsigned char*>(message.data());
  unsigned int size = 0;
  ASSERT_EQ(1, CryptSignDataEx(handle_, "alice@example.com", data, 14, nullptr, &size));
  ASSERT_GE(size, 70u);
  std::vector<unsigned char> signature(size);
  ASSERT_EQ(1, CryptSignDataEx(handle_, "alice@example.com", data, 14, signature.data(), &size));
  signature.resize(size);

  const ferrix::Pkey alice = publicKeyByName("alice@example.com");
  ASSERT_TRUE(alice);
  EXPECT_TRUE(ferrix::sm2Verify(alice.get(), "ALICE@EXAMPLE.COM", data, 14, signature.data(), signature.size()));
  EXPECT_FALSE(ferrix::sm2Verify(alice.get(), "ALICE@EXAMPLE.COM", data, 13, signature.data(), signature.size()));
  const ferrix::Pkey bob = publicKeyByName("bob@example.com");
  EXPECT_FALSE(ferrix::sm2Verify(bob.get(), "ALICE@EXAMPLE.COM", data, 14, signature.data(), signature.size()));

  EXPECT_EQ(FERRIX_E_NO_SIGNING_KEY, CryptSignDataEx(handle_, "bob@example.com", data, 14, signature.data(), &size));
  unsigned char tiny[8];
  size = sizeof tiny;
  EXPECT_EQ(FERRIX_E_BUFFER_TOO_SMALL, CryptSignDataEx(handle_, "alice@example.com", data, 14, tiny, &size));
}

TEST_F(EngineKeys, KeyHandleSignsThroughZolpex) {
  enrol(*server_, "alice@example.com", "pin-1");
  FerrixPrivateInfo info{};
  ASSERT_EQ(1, GetPrivateInfoEx(handle_, "alice@example.com", &info));
  EXPECT_STREQ("ALICE@EXAMPLE.COM", info.identity);
  ASSERT_NE(0u, info.keyHandle);
  std::uint32_t raw = 0;  // the layout callers with byte offsets rely on
  std::memcpy(&raw, reinterpret_cast<const unsigned char*>(&info) + 532, 4);
  EXPECT_EQ(info.keyHandle, raw);

  ZolpexHash* hash = nullptr;
  ASSERT_EQ(1, GMCryptGenHash(&hash, ZOLPEX_ALG_SM3, 0));
  ASSERT_EQ(1, GMCryptHashInit(hash));
  ASSERT_EQ(1, GMCryptHashUpdate(hash, reinterpret_cast<const unsigned char*>("abc"), 3));
  unsigned char digest[32];
  unsigned int digestLength = sizeof digest;
  ASSERT_EQ(1, GMCryptHashFinal(hash, digest, &digestLength));
  unsigned char signature[ZOLPEX_SM2_MAX_SIGNATURE_LENGTH];
  unsigned int signatureLength = sizeof signature;
  ASSERT_EQ(1, GMCryptSignHash(info.keyHandle, hash, signature, &signatureLength));
  GMCryptDestroyHash(hash);

  ferrix::Bytes point;
  ASSERT_TRUE(ferrix::sm2PublicPoint(publicKeyByName("alice@example.com").get(), point));
  ZolpexPubKey* key = nullptr;
  ASSERT_EQ(1, CreateSM2PubKeyObjectFromMem(&key, point.data(), 65, 0));
  int verdict = 0;
  ASSERT_EQ(1, GMCryptVerifySignData(key, ZOLPEX_ALG_SM3, digest, 32, signature, signatureLength, &verdict));
  EXPECT_EQ(1, verdict);
  DestroyPubKeyObject(key);

  // Logging out releases the handle: it can no longer sign.
  ASSERT_EQ(1, LogoutWithUser(handle_, "alice@example.com"));
  ASSERT_EQ(1, GMCryptGenHash(&hash, ZOLPEX_ALG_SM3, 0));
  GMCryptHashInit(hash);
  GMCryptHashFinal(hash, nullptr, nullptr);
  signatureLength = sizeof signature;
  EXPECT_NE(1, GMCryptSignHash(info.keyHandle, hash, signature, &signatureLength));
  GMCryptDestroyHash(hash);
  EXPECT_EQ(FERRIX_E_NO_SIGNING_KEY, GetPrivateInfoEx(handle_, "alice@example.com", &info));
}

TEST_F(EngineKeys, ExportToBobImportByBobRefusedForCarol) {
  enrol(*server_, "bob@example.com", "pin-b");
  enrol(*server_, "carol@example.com", "pin-c");
  const std::string secret = "S1234567-local-store-key";
  std::vector<unsigned char> sealed(2 * secret.size() + 128);
  unsigned int size = static_cast<unsigned int>(sealed.size());
  // Alice need not be logged in to encrypt for Bob.
  ASSERT_EQ(1, CryptExportDataEx(handle_, "alice@example.com", "bob@example.com",
                                 reinterpret_cast<const unsigned char*>(secret.data()),
                                 static_cast<unsigned int>(secret.size()), sealed.data(), &size));
  sealed.resize(size);

  std::vector<unsigned char> clear(sealed.size());
  size = static_cast<unsigned int>(clear.size());
  ASSERT_EQ(1, CryptImportDataEx(handle_, "bob@example.com", sealed.data(), static_cast<unsigned int>(sealed.size()),
                                 clear.data(), &size));
  EXPECT_EQ(secret, std::string(clear.begin(), clear.begin() + size));

  size = static_cast<unsigned int>(clear.size());
  EXPECT_EQ(FERRIX_E_DECRYPT, CryptImportDataEx(handle_, "carol@example.com", sealed.data(),
                                                static_cast<unsigned int>(sealed.size()), clear.data(), &size));
  ASSERT_EQ(1, LogoutWithUser(handle_, "bob@example.com"));
  size = static_cast<unsigned int>(clear.size());
  EXPECT_EQ(FERRIX_E_NO_SIGNING_KEY, CryptImportDataEx(handle_, "bob@example.com", sealed.data(),
                                                       static_cast<unsigned int>(sealed.size()), clear.data(), &size));
}

TEST_F(EngineKeys, PublicKeysAreNotMixedUpBetweenKeyServers) {
  unsigned char sealed[256];
  unsigned int size = sizeof sealed;
  ASSERT_EQ(1, CryptExportDataEx(handle_, "a@example.com", "bob@example.com",
                                 reinterpret_cast<const unsigned char*>("x"), 1, sealed, &size));
  ferrix::KeyServerOptions options;
  options.folder = dir_ / "other-server";
  ferrix::KeyServer other(options);
  std::string error;
  ASSERT_TRUE(other.start(error)) << error;
  useKeyServer(other.address());
  enrol(other, "bob@example.com", "pin-b");
  size = sizeof sealed;
  ASSERT_EQ(1, CryptExportDataEx(handle_, "a@example.com", "bob@example.com",
                                 reinterpret_cast<const unsigned char*>("x"), 1, sealed, &size));
  unsigned char clear[256];
  unsigned int clearSize = sizeof clear;
  EXPECT_EQ(1, CryptImportDataEx(handle_, "bob@example.com", sealed, size, clear, &clearSize));
}

TEST_F(EngineKeys, RevokedIdentityGetsNothingEncrypted) {
  server_->revoke("mallory@example.com");
  ASSERT_EQ(1, ForceGetIRLList(1));
  unsigned char out[256];
  unsigned int size = sizeof out;
  EXPECT_EQ(FERRIX_E_REVOKED, CryptExportDataEx(handle_, "a@example.com", "Mallory@example.com",
                                                reinterpret_cast<const unsigned char*>("x"), 1, out, &size));
  ASSERT_EQ(1, ForceGetIRLList(0));  // from the stored list
  EXPECT_EQ(FERRIX_E_REVOKED, CryptExportDataEx(handle_, "a@example.com", "mallory@example.com",
                                                reinterpret_cast<const unsigned char*>("x"), 1, out, &size));
}

TEST_F(EngineKeys, StaleHandleIsAnErrorNotACrash) {
  int stale = 0;
  ASSERT_EQ(1, CreateFerrix(&stale));
  ASSERT_EQ(1, DestroyFerrix(stale));
  FerrixPrivateInfo info{};
  int value = 0;
  unsigned int size = 0;
  EXPECT_EQ(FERRIX_E_BAD_HANDLE, LoginLocalDeviceMulti(stale, 1, "alice@example.com", "p"));
  EXPECT_EQ(FERRIX_E_BAD_HANDLE, GetPrivateInfoEx(stale, "alice@example.com", &info));
  EXPECT_EQ(FERRIX_E_BAD_HANDLE, DownloadMailKey(stale, "alice@example.com", "p"));
  EXPECT_EQ(FERRIX_E_BAD_HANDLE, GetMemberStatus(-5, "alice@example.com", &value));
  EXPECT_EQ(FERRIX_E_BAD_HANDLE, CryptSignDataEx(0, "alice@example.com", nullptr, 0, nullptr, &size));
  EXPECT_EQ(FERRIX_E_BAD_HANDLE, Logout(stale));
  EXPECT_EQ(FERRIX_E_BAD_HANDLE, SetEngineAttribute(stale, 23, "x"));
}

TEST_F(EngineKeys, DebugLogNeverHoldsPinOrKey) {
  enrol(*server_, "alice@example.com", "secret-pin-77");
  int days = 0;
  CheckPrivatePeriod(handle_, "alice@example.com", &days);
  LoginLocalDeviceMulti(handle_, 1, "alice@example.com", "wrong-pin-88");
  const std::string log = testsupport::readFile(dir_ / "engine.txt");
  EXPECT_NE(std::string::npos, log.find("ALICE@EXAMPLE.COM"));
  EXPECT_EQ(std::string::npos, log.find("secret-pin-77"));
  EXPECT_EQ(std::string::npos, log.find("wrong-pin-88"));
  const std::string keyText = testsupport::readFile(keyFile("alice@example.com"));
  EXPECT_EQ(std::string::npos, log.find(keyText.substr(32, 40)));
}

}  // namespace
}  // namespace ferrixtest

namespace ferrixtest {
namespace {

// How the authentication library stores a key it was handed: under an initial password, made current
// by a name that is not its identity, then re-protected with the device PIN.
TEST_F(EngineTest, StoredKeyBecomesCurrentAndTakesANewPassword) {
  identities_.push_back("dev@example.com");
  ferrix::KeyRecord record;
  record.identity = "DEV@EXAMPLE.COM";
  record.issuer = "KGC-test";
  record.scalar = ferrix::sm2ScalarForIdentity(ferrix::randomBytes(32), record.identity);
  const ferrix::Bytes sealed = ferrix::sealKeyRecord(record, "initial", 1000);
  const std::string text = ferrix::base64Encode(sealed.data(), sealed.size());

  EXPECT_EQ(FERRIX_E_WRONG_PIN, PrivateContentToDevice(handle_, text.c_str(), "other"));
  EXPECT_EQ(FERRIX_E_BAD_BASE64, PrivateContentToDevice(handle_, "not base64!", "initial"));
  ASSERT_EQ(1, PrivateContentToDevice(handle_, text.c_str(), "initial"));
  EXPECT_EQ(1, IsUserExists(handle_, "dev@example.com", "", -1));

  ASSERT_EQ(1, ChangeCurrentUserEx(handle_, "0123456789ABCDEF0123456789ABCDEF0123456", "", -1));
  int changed = 0;
  ASSERT_EQ(1, ChangePassword(handle_, "initial", "device-pin", &changed));
  EXPECT_EQ(FERRIX_E_WRONG_PIN, LoginLocalDeviceMulti(handle_, 0, "dev@example.com", "initial"));
  EXPECT_EQ(1, LoginLocalDeviceMulti(handle_, 0, "dev@example.com", "device-pin"));
  EXPECT_EQ(0, NTLSGetConnectedCount(handle_, 0));
}

TEST_F(EngineTest, ErrorTextsFromAFile) {
  testsupport::writeFile(dir_ / "errors.txt", "-93=PIN 不对\r\nnonsense\n20020=no such user\n");
  ASSERT_EQ(1, SetErrorMsgFileName((dir_ / "errors.txt").c_str()));
  char* text = GetErrorMsgData(-93, 255);
  ASSERT_NE(nullptr, text);
  EXPECT_EQ("PIN 不对", std::string(text));
  FreeEngineMemory(text);
  text = GetErrorMsgData(FERRIX_E_TIMEOUT, 255);  // not in the file: the engine's own
  ASSERT_NE(nullptr, text);
  FreeEngineMemory(text);
  EXPECT_EQ(FERRIX_E_FILE_IO, SetErrorMsgFileName((dir_ / "missing.txt").c_str()));
  testsupport::writeFile(dir_ / "empty.txt", "");
  ASSERT_EQ(1, SetErrorMsgFileName((dir_ / "empty.txt").c_str()));
}

}  // namespace
}  // namespace ferrixtest
