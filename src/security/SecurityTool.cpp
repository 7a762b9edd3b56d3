// First cut: every operation answers a failure until the bridge is built.
#include "security/SecurityTool.h"

namespace {
// The failure answer most operations here share. It is neither kOk (1) nor the 0 that the set-up
// and key-map operations use for done, so no caller reads it as success.
constexpr int kNotBuilt = -1;
}

int SecurityTool::InitSDK() { return kNotBuilt; }
int SecurityTool::VersionCheck() { return kNotBuilt; }
// Answers kSetupFailed. getPrivateKeyList, loginUSB, getDeviceInfo and changeUSBKeyPassword check
// this result first and pass any non-zero value on, so each of them returns before it reaches the
// engine.
int SecurityTool::init_engine() { return kSetupFailed; }
int SecurityTool::InitCrossSet() { return kNotBuilt; }
int SecurityTool::setCorssAttr(const SetupValues&, const std::string&, int, int) { return kNotBuilt; }
int SecurityTool::writeDefaultSetupIni(const std::string&) { return kNotBuilt; }
// No directory is recorded, so getIbcDir below has nothing to answer but an empty path.
void SecurityTool::initIbcDir() {}
std::string SecurityTool::getIbcDir() { return {}; }
// 1 is the header's answer when there is no engine, which agrees with getEngineHandle's -1.
// changeUSBKeyPassword does not look at this result.
int SecurityTool::destroyEngine() { return 1; }
int SecurityTool::isReg() { return 1; }
// 0 is neither key files (1) nor USB keys (2). getDeviceInfo's automatic switch and
// changeUSBKeyPassword's rebuild both require 2, so neither of them runs.
int SecurityTool::getKeyStorage() { return 0; }
// -1 is below 1, the header's mark for no engine. createEngineIfNone creates none and gives the
// same -1.
int SecurityTool::getEngineHandle() { return -1; }
int SecurityTool::createEngineIfNone() { return -1; }
int SecurityTool::setKeyEntry(const std::string&, const std::string&, const std::string&) { return kNotBuilt; }
// 0: the identity's key is not present.
int SecurityTool::isUserExists(const std::string&) { return 0; }
int SecurityTool::DownloadKey(const std::string&, const std::string&) { return kNotBuilt; }
// kSetupFailed is the same value init_engine gives, which the header says is passed on when it is
// not 0.
int SecurityTool::initAndDownloadKey(const std::string&, const std::string&) { return kSetupFailed; }
int SecurityTool::DownloadKeyWithToken(const std::string&, const std::string&, const std::string&) {
  // GetVerifyCode also answers kMissingArgument, so no second-factor request is ever made for a
  // download with a token to follow.
  return kMissingArgument;
}
int SecurityTool::deleteKeyById(const std::string&) { return kNotBuilt; }
int SecurityTool::modifyKeyPassword(const std::string&, const std::string&, const std::string&) {
  return kSetupFailed;
}
int SecurityTool::registerMailId(const std::string&, const std::string&) { return kSetupFailed; }
int SecurityTool::activeAndDownloadEx(const std::string&) { return kSetupFailed; }
int SecurityTool::isKeyReady(const std::string&) { return kSetupFailed; }
int SecurityTool::memberStatusToCode(int status) { return status; }
bool SecurityTool::memberStatusOverride() { return false; }
std::string SecurityTool::getTemplatePath(const std::string&, const std::string&, bool) { return {}; }
// A value-initialised config: flags 0 and empty text.
MailFileConfig SecurityTool::getEncryptSignMailFileConfigBy(int, int) { return {}; }
// 0 is the header's answer when "config/enc.mode" is missing.
int SecurityTool::getCurrentEncryptMode() { return 0; }
int SecurityTool::encryMailFile(const std::string&, const std::string&, int, const std::string&) {
  return kSetupFailed;
}
int SecurityTool::decryMailMemNoCopy(const char*, std::size_t, EngineBuffer&, const std::string&) {
  return kSetupFailed;
}
int SecurityTool::CryptSignDatas(const char*, const std::string&, EngineBuffer&) { return kSetupFailed; }
// Empty is the header's failure answer for both local-store key operations.
std::string SecurityTool::newLocalStoreKey(const std::string&) { return {}; }
std::string SecurityTool::decryptLocalStoreKey(const std::string&, const std::string&) { return {}; }
int SecurityTool::SM4CryptEncryptToFile(const void*, std::size_t, const std::string&, const std::string&) {
  return kNoStoreKey;
}
// `out` is left untouched, as the header requires for any result but 1.
int SecurityTool::SM4CryptDecryptFile(const std::string&, const std::string&, std::string&) { return kNoStoreKey; }
int SecurityTool::SM4CryptDecrypt(const char*, unsigned, EngineBuffer&, const void*, std::size_t) {
  return kNoMemory;
}
int SecurityTool::importData(const std::string&, const std::string&, EngineBuffer&) { return kNotBuilt; }
int SecurityTool::exportData(const std::string&, const std::string&, EngineBuffer&) { return kNotBuilt; }
// 0: no screen lock is stored.
int SecurityTool::isScreenLockSet() { return 0; }
int SecurityTool::setScreenLockPwd(const std::string&) { return kNotBuilt; }
// -1 is the header's database-failure answer, so it never reads as a match (0).
int SecurityTool::validScreenLockPwd(const std::string&) { return kNotBuilt; }
int SecurityTool::setFolderLockPwd(int, const std::string&) { return kNotBuilt; }
int SecurityTool::validFolderLockPwd(int, const std::string&) { return kNotBuilt; }
int SecurityTool::setABookGroupLockPwd(int, const std::string&) { return kNotBuilt; }
int SecurityTool::validABookGroupLockPwd(int, const std::string&) { return kNotBuilt; }
// The assignment's value is what is returned, so `result` and the return value are always the same
// kNotBuilt.
int SecurityTool::SetGlobalAttr(const SetupValues&, int& result) { return result = kNotBuilt; }
int SecurityTool::GetGlobalAttr(std::string&) { return kNotBuilt; }
int SecurityTool::GetVerifyCode(const std::string&, const std::string&, const std::string&, EngineBuffer&) {
  return kMissingArgument;
}
// Empty: the header's answer for a code without text.
std::string SecurityTool::getEngineErrorMsg(int) { return {}; }
