// Mail files under the accounts' local-store keys, and the log-in of stored keys at start-up.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "ferrix/ferrix.h"
#include "runtime/FileUtil.h"
#include "security/SecurityTestSupport.h"

namespace securitytest {
namespace {

// The tests search the stored bytes for the opening "plain words" of this text to show the mail
// was not written in clear.
constexpr char kMarker[] = "plain words that must never reach the disk";
constexpr char kSpecial[] = "x-BUILTIN_SPECIAL_ACCOUNT_0-y";

// Starts with kMarker and pads with fill up to size; a size below the marker's length cuts it,
// e.g. size 1 gives "p".
std::string mailBytes(std::size_t size, char fill) {
  std::string text = kMarker;
  text.resize(size, fill);
  return text;
}

class SecurityStoreTest : public SecurityTest {
 protected:
  // Enrols the identity and logs its entry in with a fresh local-store key.
  void loginWithStoreKey(const std::string& identity) {
    enrol(identity);
    // An empty string means no key could be made, so the entry step is never reached with it.
    const std::string key = SecurityTool::newLocalStoreKey(identity);
    ASSERT_FALSE(key.empty());
    ASSERT_EQ(0, SecurityTool::setKeyEntry(identity, pinOf(identity), key));
    // init_engine is what logs the new entry in; until it runs, writes for the identity give
    // kNoStoreKey, as AReplacedEntryLogsInAgainWithItsNewKey shows.
    ASSERT_EQ(0, SecurityTool::init_engine());
  }

  int write(const std::string& account, const std::string& bytes, const std::string& file) {
    return SecurityTool::SM4CryptEncryptToFile(bytes.data(), bytes.size(), account, file);
  }
};

TEST_F(SecurityStoreTest, RoundTripLeavesNoPlaintextOnDisk) {
  startKeyServer();
  loginWithStoreKey(kAlice);
  const std::string file = path("mail.eml");
  // Sizes 0, 1 and 100000 cover the empty mail, a single byte and a large one through the same
  // file.
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{100000}}) {
    const std::string bytes = size == 0 ? std::string() : mailBytes(size, 'q');
    ASSERT_EQ(1, write(kAlice, bytes, file)) << size;
    const std::string disk = testsupport::readFile(file);
    // The stored file is exactly FERRIX_STORE_OVERHEAD bytes longer than the mail at every size,
    // e.g. 100000 bytes become 100000 plus that overhead.
    EXPECT_EQ(bytes.size() + FERRIX_STORE_OVERHEAD, disk.size());
    EXPECT_EQ(std::string::npos, disk.find("plain words"));
    struct stat info {};
    ASSERT_EQ(0, ::stat(file.c_str(), &info));
    // Masked to its permission bits, the mode must be owner read and write only.
    EXPECT_EQ(0600u, info.st_mode & 0777);
    // clear starts non-empty, so the comparison below proves decryption replaced it, also with the
    // empty string when size is 0.
    std::string clear = "untouched";
    ASSERT_EQ(1, SecurityTool::SM4CryptDecryptFile(kAlice, file, clear));
    EXPECT_EQ(bytes, clear);
  }
}

TEST_F(SecurityStoreTest, AnotherAccountsKeyFails) {
  startKeyServer();
  loginWithStoreKey(kAlice);
  loginWithStoreKey(kBob);
  const std::string file = path("alice.eml");
  ASSERT_EQ(1, write(kAlice, mailBytes(4096, 'a'), file));
  std::string clear = "untouched";
  // Both Bob's key and the built-in account's key are refused with an integrity error, and clear
  // must keep its old text.
  EXPECT_EQ(FERRIX_E_INTEGRITY, SecurityTool::SM4CryptDecryptFile(kBob, file, clear));
  EXPECT_EQ(FERRIX_E_INTEGRITY, SecurityTool::SM4CryptDecryptFile(kSpecial, file, clear));
  EXPECT_EQ("untouched", clear);
  // A file that does not exist is reported as a file error, not an integrity error.
  EXPECT_EQ(SecurityTool::kFileError, SecurityTool::SM4CryptDecryptFile(kAlice, path("missing.eml"), clear));
}

TEST_F(SecurityStoreTest, NoUsableKeyGivesNoStoreKeyAndNoFile) {
  startKeyServer();
  enrol(kAlice);
  const std::string file = path("never.eml");
  std::string clear;
  // No entry; an entry not logged in.
  EXPECT_EQ(SecurityTool::kNoStoreKey, write(kBob, "x", file));
  // The entry is set but init_engine is not called, so it is not logged in and gives no store key.
  ASSERT_EQ(0, SecurityTool::setKeyEntry(kAlice, pinOf(kAlice), SecurityTool::newLocalStoreKey(kAlice)));
  EXPECT_EQ(SecurityTool::kNoStoreKey, write(kAlice, "x", file));
  EXPECT_EQ(SecurityTool::kNoStoreKey, SecurityTool::SM4CryptDecryptFile(kAlice, file, clear));
  // A refused write must not create the file.
  EXPECT_FALSE(FileUtil::fileExists(file));
  // Logged in, but its key could not be recovered (empty, or not made for this identity).
  for (const std::string& damaged : {std::string(), std::string("bm90IGEga2V5"),
                                     SecurityTool::newLocalStoreKey(kBob)}) {
    ASSERT_EQ(0, SecurityTool::setKeyEntry(kAlice, pinOf(kAlice), damaged));
    ASSERT_EQ(0, SecurityTool::init_engine());
    EXPECT_EQ(SecurityTool::kNoStoreKey, write(kAlice, "x", file));
    EXPECT_FALSE(FileUtil::fileExists(file));
  }
  // The failed key recovery must have left an "SM4_KEY ERROR" line in this test's part of the log.
  EXPECT_NE(std::string::npos, log().find("SM4_KEY ERROR"));
}

// No key server is started and nothing is enrolled: the built-in account needs no entry.
TEST_F(SecurityStoreTest, TheSpecialAccountUsesTheBuiltInKey) {
  const std::string file = path("special.eml");
  ASSERT_EQ(1, write(kSpecial, mailBytes(777, 's'), file));
  std::string clear;
  // The file was written under kSpecial, which only contains this name, and must decrypt under the
  // bare name.
  ASSERT_EQ(1, SecurityTool::SM4CryptDecryptFile("BUILTIN_SPECIAL_ACCOUNT_0", file, clear));
  EXPECT_EQ(mailBytes(777, 's'), clear);
}

TEST_F(SecurityStoreTest, AFailedWriteKeepsTheOldFile) {
  const std::string file = path("kept.eml");
  ASSERT_EQ(1, write(kSpecial, mailBytes(1000, 'o'), file));
  const std::string before = testsupport::readFile(file);
  ::signal(SIGXFSZ, SIG_IGN);
  rlimit old {};
  ::getrlimit(RLIMIT_FSIZE, &old);
  rlimit small = old;
  // The 100000-byte write goes past this 4096-byte cap.
  small.rlim_cur = 4096;
  ASSERT_EQ(0, ::setrlimit(RLIMIT_FSIZE, &small));
  const int r = write(kSpecial, mailBytes(100000, 'n'), file);
  ::setrlimit(RLIMIT_FSIZE, &old);
  EXPECT_EQ(SecurityTool::kFileError, r);
  EXPECT_EQ(before, testsupport::readFile(file));
  // A folder that does not exist also gives a file error.
  EXPECT_EQ(SecurityTool::kFileError, write(kSpecial, "x", path("no/such/folder/x.eml")));
}

TEST_F(SecurityStoreTest, KillingAWriterLeavesTheOldFileOrTheNewOneWhole) {
  const std::string file = path("contested.eml");
  // 1 << 20 is 1048576 bytes, so each write takes long enough for a kill to land during it.
  const std::string first = mailBytes(1 << 20, '1');
  const std::string second = mailBytes(1 << 20, '2');
  ASSERT_EQ(1, write(kSpecial, first, file));
  for (int round = 0; round < 12; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The child alternates the two contents forever and never returns; only SIGKILL ends it.
      for (int i = 0;; ++i) write(kSpecial, i % 2 == 0 ? second : first, file);
    }
    // The delay grows by 13 ms each round, from 5 ms to 148 ms in round 11, so the kills land at
    // different points of a write.
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + 13 * round));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    std::string clear;
    // After every kill the file must still decrypt, whole, to one of the two contents.
    ASSERT_EQ(1, SecurityTool::SM4CryptDecryptFile(kSpecial, file, clear)) << round;
    EXPECT_TRUE(clear == first || clear == second) << round;
  }
}

TEST_F(SecurityStoreTest, AStoredKeyLogsInAtStartUp) {
  startKeyServer();
  ASSERT_EQ(0, SecurityTool::init_engine());
  enrol(kAlice);
  const std::string file = path("startup.eml");
  // The peer runs in its own working directory and prints name=value lines; it stores Alice's key
  // entry and writes the mail file, and the key it printed is passed to the later runs.
  const ProgramResult stored = runPeer("a", {"storekey", kAlice, pinOf(kAlice), file});
  ASSERT_EQ(0, stored.status);
  ASSERT_EQ("1", outputValue(stored.output, "download")) << stored.output;
  ASSERT_EQ("1", outputValue(stored.output, "code")) << stored.output;
  const std::string key = outputValue(stored.output, "key");
  EXPECT_EQ(std::string::npos, testsupport::readFile(file).find("the mail file of"));

  // A new peer process given the stored key and PIN must log it in at start-up and decrypt the
  // file into startup.clear.
  const ProgramResult fresh = runPeer("a", {"startup", kAlice, pinOf(kAlice), key, file, path("startup.clear")});
  EXPECT_EQ("1", outputValue(fresh.output, "ready")) << fresh.output;
  EXPECT_EQ("1", outputValue(fresh.output, "file"));
  EXPECT_EQ(std::string("the mail file of ") + kAlice, testsupport::readFile(path("startup.clear")));

  // With a wrong PIN the key is not ready, the file gives no store key and no clear file is
  // written.
  const ProgramResult wrong = runPeer("a", {"startup", kAlice, "wrong-pin", key, file, path("wrong.clear")});
  EXPECT_EQ(std::to_string(SecurityTool::kKeyNotReady), outputValue(wrong.output, "ready")) << wrong.output;
  EXPECT_EQ("-93", outputValue(wrong.output, "login"));
  EXPECT_EQ(std::to_string(SecurityTool::kNoStoreKey), outputValue(wrong.output, "file"));
  EXPECT_FALSE(FileUtil::fileExists(path("wrong.clear")));
}

TEST_F(SecurityStoreTest, AReplacedEntryLogsInAgainWithItsNewKey) {
  startKeyServer();
  loginWithStoreKey(kAlice);
  const std::string oldFile = path("old.eml");
  ASSERT_EQ(1, write(kAlice, "old", oldFile));
  // Replacing the entry drops the logged-in key until init_engine runs again.
  ASSERT_EQ(0, SecurityTool::setKeyEntry(kAlice, pinOf(kAlice), SecurityTool::newLocalStoreKey(kAlice)));
  EXPECT_EQ(SecurityTool::kNoStoreKey, write(kAlice, "new", path("new.eml")));
  ASSERT_EQ(0, SecurityTool::init_engine());
  ASSERT_EQ(1, write(kAlice, "new", path("new.eml")));
  std::string clear;
  EXPECT_EQ(1, SecurityTool::SM4CryptDecryptFile(kAlice, path("new.eml"), clear));
  EXPECT_EQ("new", clear);
  // The old file's key is gone with the old entry, so it now fails the integrity check.
  EXPECT_EQ(FERRIX_E_INTEGRITY, SecurityTool::SM4CryptDecryptFile(kAlice, oldFile, clear));
}

TEST_F(SecurityStoreTest, ALocalStoreKeyIsForItsIdentityOnly) {
  startKeyServer();
  enrol(kAlice);
  enrol(kBob);
  const std::string key = SecurityTool::newLocalStoreKey(kAlice);
  ASSERT_FALSE(key.empty());
  const std::string clear = SecurityTool::decryptLocalStoreKey(kAlice, key);
  // The recovered key text is 73 characters long, with 'S' first and '-' at index 36.
  EXPECT_EQ(73u, clear.size());
  EXPECT_EQ('S', clear[0]);
  EXPECT_EQ('-', clear[36]);
  // Another identity or text that is not base64 gives the empty string.
  EXPECT_EQ("", SecurityTool::decryptLocalStoreKey(kBob, key));
  EXPECT_EQ("", SecurityTool::decryptLocalStoreKey(kAlice, "not base64 !"));
  // Each call makes a different key.
  EXPECT_NE(key, SecurityTool::newLocalStoreKey(kAlice));
}

}  // namespace
}  // namespace securitytest
