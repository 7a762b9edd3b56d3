// The other client of the security tests: a second process with its own engine, working in the
// folder it is given (its installation copy and its user data directory "data").
//   security_peer WORK decrypt IDENTITY PIN MAIL_FILE OUT_FILE
//       logs the identity in, decrypts the mail; prints code, signer, recipients; writes the data
//   security_peer WORK startup IDENTITY PIN PROTECTED_KEY MAIL_FILE OUT_FILE
//       registers the key entry, runs the start-up job, reads a mail file; prints ready (and, when
//       not ready, the log-in's code), file
//   security_peer WORK storekey IDENTITY PIN MAIL_FILE
//       downloads the key, makes a protected local-store key, writes a mail file; prints key, code
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "runtime/FileUtil.h"
#include "runtime/UserPath.h"
#include "security/SecurityTool.h"

namespace {

void print(const char* name, const std::string& value) { std::printf("%s=%s\n", name, value.c_str()); }
void print(const char* name, int value) { std::printf("%s=%d\n", name, value); }

int decrypt(const std::vector<std::string>& a) {
  if (a.size() != 4) return 2;
  print("setup", SecurityTool::init_engine());
  print("login", SecurityTool::DownloadKey(a[0], a[1]));
  std::string mail;
  if (!FileUtil::readWholeFile(a[2], mail)) return 3;
  EngineBuffer out;
  const int r = SecurityTool::decryMailMemNoCopy(mail.data(), mail.size(), out, a[0]);
  print("code", r);
  print("signer", out.signers());
  print("recipients", out.recipients());
  print("hasdata", out.data != nullptr ? 1 : 0);
  if (r == 1) FileUtil::writeFileAtomic(a[3], out.dataString());
  return 0;
}

int startup(const std::vector<std::string>& a) {
  if (a.size() != 5) return 2;
  SecurityTool::setKeyEntry(a[0], a[1], a[2]);
  SecurityTool::InitSDK();
  const int ready = SecurityTool::isKeyReady(a[0]);
  print("ready", ready);
  if (ready != 1) print("login", SecurityTool::DownloadKey(a[0], a[1]));
  std::string clear;
  const int r = SecurityTool::SM4CryptDecryptFile(a[0], a[3], clear);
  print("file", r);
  if (r == 1) FileUtil::writeFileAtomic(a[4], clear);
  return 0;
}

int storekey(const std::vector<std::string>& a) {
  if (a.size() != 3) return 2;
  print("download", SecurityTool::initAndDownloadKey(a[0], a[1]));
  const std::string key = SecurityTool::newLocalStoreKey(a[0]);
  print("key", key);
  SecurityTool::setKeyEntry(a[0], a[1], key);
  print("setup", SecurityTool::init_engine());
  const std::string text = "the mail file of " + a[0];
  print("code", SecurityTool::SM4CryptEncryptToFile(text.data(), text.size(), a[0], a[2]));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || ::chdir(argv[1]) != 0) return 2;
  assign_user_path(std::string(argv[1]) + "/data");
  const std::string command = argv[2];
  const std::vector<std::string> args(argv + 3, argv + argc);
  int status = 2;
  if (command == "decrypt") status = decrypt(args);
  if (command == "startup") status = startup(args);
  if (command == "storekey") status = storekey(args);
  std::fflush(stdout);
  return status;
}
