// The engine's USB-key mode over real folders: listing, device log-ins, PINs, pulled keys and a PIN
// change killed half-way.
#include "UsbKeyTestSupport.h"

#include "ferrix/DeviceKeys.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace ferrixtest {
namespace {

namespace fs = std::filesystem;

// plugBoth puts both test keys in the media folder. The listing must always put Key A before Key
// B, with each key's identities in order.
TEST_F(UsbKeys, ListsPluggedKeysInAStableOrderWalkedByType) {
  plugBoth();
  FerrixDeviceEntry* devices = nullptr;
  int count = 0;
  ASSERT_EQ(1, GetDevicePrivateInfoEx(handle_, &devices, &count));
  ASSERT_EQ(2, count);
  EXPECT_STREQ("Key A", devices[0].name);
  EXPECT_STREQ("\\\\?\\hid#vid_3a1c&pid_0101&mi_00#7&1a2b3c4d&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}",
               devices[0].path);
  // Each entry holds keyCount key records, and their identities come back upper-cased.
  ASSERT_EQ(1, devices[0].keyCount);
  EXPECT_STREQ("A@X.TEST", devices[0].keys[0].identity);
  EXPECT_STREQ("Key B", devices[1].name);
  ASSERT_EQ(2, devices[1].keyCount);
  EXPECT_STREQ("B@X.TEST", devices[1].keys[0].identity);
  EXPECT_STREQ("C@X.TEST", devices[1].keys[1].identity);
  EXPECT_GE(devices[1].keys[1].values[1], 364);  // days left
  // The array and its nested keys are released together, with the count from the call.
  FreePrivateInfoExData(devices, count);

  char* text = nullptr;
  ASSERT_EQ(1, GetDevicePrivateInfo(handle_, &text));
  // The text form is the device count, then for each device its name, key count and identities,
  // all joined with ';'.
  EXPECT_STREQ("2;Key A;1;A@X.TEST;Key B;2;B@X.TEST;C@X.TEST", text);
  FreeEngineMemory(text);
}

// A write of a key's set of keys killed before its rename leaves a sealed copy of them: the next
// write removes it once no process of its number runs, never a running writer's.
TEST_F(UsbKeys, ADeadWritersCopyOfTheKeysGoesAtTheNextWrite) {
  const std::string folder = make(kKeyA, {{"a@x.test", "pw-a"}});
  // running stays alive for the whole test, so its pid is in use while writeDeviceKeys runs.
  const RunningProcess running;
  // The copies are named keys.se.tmp followed by a pid: one of a process that has ended, and one
  // of the running process.
  const std::string dead = folder + "/keys.se.tmp" + std::to_string(finishedProcess());
  const std::string live = folder + "/keys.se.tmp" + std::to_string(running.pid());
  testsupport::writeFile(dead, "a copy of the keys");
  testsupport::writeFile(live, "being written");
  std::vector<ferrix::KeyRecord> records;
  ASSERT_EQ(ferrix::DeviceKeysResult::Ok, ferrix::openDeviceKeys(folder, kKeyA.pin, records));
  // The rewrite under "new-pin" removes the ended process's copy but leaves the running writer's
  // copy as it was.
  ASSERT_TRUE(ferrix::writeDeviceKeys(folder, records, "new-pin"));
  EXPECT_FALSE(entryAt(dead));
  EXPECT_EQ("being written", testsupport::readFile(live));
  // The rewritten set opens with the new PIN and still holds the one record.
  EXPECT_EQ(ferrix::DeviceKeysResult::Ok, ferrix::openDeviceKeys(folder, "new-pin", records));
  EXPECT_EQ(1u, records.size());
}

TEST_F(UsbKeys, KeyFileModeAndAnEmptyFolderListNoDevice) {
  char* text = nullptr;
  // With no media plugged the text is just "0".
  ASSERT_EQ(1, GetDevicePrivateInfo(handle_, &text));
  EXPECT_STREQ("0", text);
  FreeEngineMemory(text);
  plugBoth();
  // The "1" value switches the engine to key-file mode. Devices are not listed then, even with
  // both keys plugged, and devices stays nullptr.
  ASSERT_EQ(1, SetGlobalAttribute(FERRIX_ATTR_KEY_STORAGE, "1"));
  FerrixDeviceEntry* devices = nullptr;
  int count = -1;
  ASSERT_EQ(1, GetDevicePrivateInfoEx(handle_, &devices, &count));
  EXPECT_EQ(0, count);
  EXPECT_EQ(nullptr, devices);
}

TEST_F(UsbKeys, IncompleteOrBadlyNamedKeysAreNotPlugged) {
  // A key is built with no identities, so its device.ini can be rewritten below.
  const std::string made = make(kKeyA, {});
  plug(make(kKeyB, {}), "KEYB");
  // A name the device texts could not carry, and a key whose device.ini is still being written.
  UsbKeySpec comma = kKeyA;
  comma.name = "Key, A";
  ferrix::UsbDevice device;
  ASSERT_TRUE(ferrix::readDevice(made, device));
  // A name with a comma is written into device.ini, and the key is then left out of the listing.
  device.name = comma.name;
  ASSERT_TRUE(ferrix::writeDeviceIni(made, device));
  plug(made, "KEYA");
  fs::create_directory(media_ + "/HALF");
  // This device.ini has only a name, vid and pid, and the listing leaves it out as a key still
  // being written.
  testsupport::writeFile(media_ + "/HALF/device.ini", "name=Half\nvid=3A1C\npid=0103\n");
  char* text = nullptr;
  ASSERT_EQ(1, GetDevicePrivateInfo(handle_, &text));
  // Only Key B, with no identities, is listed.
  EXPECT_STREQ("1;Key B;0", text);
  FreeEngineMemory(text);
}

TEST_F(UsbKeys, DeviceLogInBySlotWithTheDevicePin) {
  plugBoth();
  // Slots count from 1. The keys field is the count the call reports: the number of key records on
  // the opened device, 0 on failure.
  struct Case {
    int slot;
    const char* identity;
    const char* pin;
    int result;
    int keys;
  } cases[] = {
      {1, "a@x.test", "1111", 1, 1},
      {2, "c@x.test", "2222", 1, 2},
      {0, "c@x.test", "2222", 1, 2},  // slot 0: the first key holding the identity
      {0, "", "1111", 1, 1},          // no identity: the first key, opened without a key
      {1, "a@x.test", "2222", FERRIX_E_WRONG_PIN, 0},
      {2, "", "1111", FERRIX_E_WRONG_PIN, 0},
      {1, "b@x.test", "1111", FERRIX_E_NO_SUCH_KEY, 0},
      {3, "a@x.test", "1111", FERRIX_E_NO_DEVICE, 0},
      {0, "nobody@x.test", "1111", FERRIX_E_NO_DEVICE, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.slot) + " " + c.identity + " " + c.pin);
    int keys = -1;
    EXPECT_EQ(c.result, LoginLocalDevice(handle_, c.slot, c.identity, c.pin, &keys));
    EXPECT_EQ(c.keys, keys);
    // Each failed case must leave nothing logged in, and Logout at the end of the loop resets each
    // successful one.
    EXPECT_EQ(c.result == 1 ? 1 : 0, IsLogined(handle_));
    if (c.result == 1 && c.identity[0] != '\0') {
      EXPECT_EQ(1, IsUserLogined(handle_, c.identity));
    }
    Logout(handle_);
  }
  EXPECT_EQ(1, IsUserExists(handle_, "b@x.test", "", 1));
  EXPECT_EQ(0, IsUserExists(handle_, "nobody@x.test", "", 1));
  // A failed device log-in leaves no device open.
  ASSERT_EQ(1, LoginLocalDevice(handle_, 1, "a@x.test", "1111", nullptr));
  EXPECT_EQ(FERRIX_E_WRONG_PIN, LoginLocalDevice(handle_, 2, "b@x.test", "1111", nullptr));
  EXPECT_EQ(0, IsLogined(handle_));
  EXPECT_EQ(0, IsUserLogined(handle_, "a@x.test"));
  EXPECT_EQ(FERRIX_E_WRONG_PIN, LoginLocalDeviceMulti(handle_, 1, "c@x.test", "1111"));
  // The Multi variant takes the same device PIN rules: 1111 is refused for slot 2 and 2222 opens
  // it.
  EXPECT_EQ(1, LoginLocalDeviceMulti(handle_, 1, "c@x.test", "2222"));
  identities_.push_back("c@x.test");
}

TEST_F(UsbKeys, APulledKeyNoLongerSignsOrDecrypts) {
  plugBoth();
  int keys = 0;
  ASSERT_EQ(1, LoginLocalDevice(handle_, 2, "b@x.test", "2222", &keys));
  const unsigned char data[] = "sign me";
  unsigned char signature[128];
  unsigned size = sizeof signature;
  // Signing, sealing to itself and opening again all work while the key is plugged, so the
  // failures after the removal come from the pull alone.
  ASSERT_EQ(1, CryptSignDataEx(handle_, "b@x.test", data, sizeof data, signature, &size));
  unsigned char sealed[512];
  unsigned sealedSize = sizeof sealed;
  ASSERT_EQ(1, CryptExportDataEx(handle_, "b@x.test", "b@x.test", data, sizeof data, sealed, &sealedSize));
  unsigned char clear[64];
  unsigned clearSize = sizeof clear;
  ASSERT_EQ(1, CryptImportDataEx(handle_, "b@x.test", sealed, sealedSize, clear, &clearSize));

  // Removing the folder while logged in is what the engine must notice at its next use of the key.
  fs::remove_all(media_ + "/KEYB");  // pulled, as rm -rf would
  size = sizeof signature;
  EXPECT_EQ(FERRIX_E_NO_SIGNING_KEY, CryptSignDataEx(handle_, "b@x.test", data, sizeof data, signature, &size));
  clearSize = sizeof clear;
  // Only failure is required here, since the exact code for opening sealed data with a pulled key
  // is not fixed.
  EXPECT_NE(1, CryptImportDataEx(handle_, "b@x.test", sealed, sealedSize, clear, &clearSize));
  EXPECT_EQ(0, IsUserLogined(handle_, "b@x.test"));
  EXPECT_EQ(0, IsLogined(handle_));
}

TEST_F(UsbKeys, PinChangeAndDeletionRewriteTheOpenDevice) {
  plugBoth();
  int keys = 0;
  int changed = 0;
  // A PIN change needs an open device, so it is refused before the log-in.
  EXPECT_EQ(FERRIX_E_NOT_LOGGED_IN, ChangePassword(handle_, "2222", "3333", &changed));
  ASSERT_EQ(1, LoginLocalDevice(handle_, 2, "", "2222", &keys));
  EXPECT_EQ(FERRIX_E_WRONG_PIN, ChangePassword(handle_, "9999", "3333", &changed));
  EXPECT_EQ(1, ChangePassword(handle_, "2222", "3333", &changed));
  EXPECT_EQ(1, changed);
  EXPECT_EQ(1, DeletePrivate(handle_, "c@x.test"));
  Logout(handle_);
  EXPECT_EQ(FERRIX_E_WRONG_PIN, LoginLocalDevice(handle_, 2, "b@x.test", "2222", &keys));
  ASSERT_EQ(1, LoginLocalDevice(handle_, 2, "b@x.test", "3333", &keys));
  EXPECT_EQ(1, keys);
  EXPECT_EQ(0, IsUserExists(handle_, "c@x.test", "", 1));
}

TEST_F(UsbKeys, ADownloadedKeyGoesOntoTheOpenDevice) {
  plug(make(kKeyA, {}), "KEYA");
  ASSERT_EQ(1, RegisterMailIdEx(handle_, "d@x.test", "pw-d", "req-1"));
  // The code comes from the fixture's server for this identity.
  const std::string code = server_->lastCode("d@x.test");
  // With no device open, activation is refused, since the downloaded key has nowhere to go.
  EXPECT_EQ(FERRIX_E_NOT_LOGGED_IN, ActiveIdentityAndDownloadEx(handle_, "d@x.test", "pw-d", code.c_str(), 1));
  int keys = -1;
  ASSERT_EQ(1, LoginLocalDevice(handle_, 1, "", "1111", &keys));
  // Key A was made with no identities, so it opens with 0 keys.
  EXPECT_EQ(0, keys);
  ASSERT_EQ(1, ActiveIdentityAndDownloadEx(handle_, "d@x.test", "pw-d", code.c_str(), 1));
  identities_.push_back("d@x.test");
  Logout(handle_);
  char* text = nullptr;
  ASSERT_EQ(1, GetDevicePrivateInfo(handle_, &text));
  EXPECT_STREQ("1;Key A;1;D@X.TEST", text);
  FreeEngineMemory(text);
  // Sealed under the device PIN, not the key-server password.
  EXPECT_EQ(FERRIX_E_WRONG_PIN, LoginLocalDevice(handle_, 1, "d@x.test", "pw-d", &keys));
  EXPECT_EQ(1, LoginLocalDevice(handle_, 1, "d@x.test", "1111", &keys));
  EXPECT_EQ(1, keys);
  // The downloaded key's own log-in ends with its device too.
  Logout(handle_);
  // The key's own log-in from the download outlives Logout. It ends only when its device, KEYA, is
  // removed.
  EXPECT_EQ(1, IsUserLogined(handle_, "d@x.test"));
  fs::remove_all(media_ + "/KEYA");
  EXPECT_EQ(0, IsUserLogined(handle_, "d@x.test"));
}

// A PIN change killed at any moment leaves a key that the old or the new PIN opens.
TEST_F(UsbKeys, KillDuringPinChangeLeavesOldOrNewPin) {
  // The key starts with PIN 1111 and one identity. The rounds alternate the PIN between 1111 and
  // 4444.
  plug(make(kKeyA, {{"a@x.test", "pw-a"}}), "KEYA");
  for (int round = 0; round < 6; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      int keys = 0;
      // Starts from whichever PIN the previous round left.
      const int first = LoginLocalDevice(handle_, 1, "", "1111", &keys) == 1 ? 0 : 1;
      for (int i = first;; ++i) {
        const char* from = i % 2 == 0 ? "1111" : "4444";
        const char* to = i % 2 == 0 ? "4444" : "1111";
        // Exit code 3 or 4 marks a child that failed on its own. The parent's WIFSIGNALED check
        // then fails and prints the code.
        if (LoginLocalDevice(handle_, 1, "", from, &keys) != 1) std::_Exit(3);
        if (ChangePassword(handle_, from, to, &keys) != 1) std::_Exit(4);
      }
    }
    // The waits of 20, 57, 94, 131, 168 and 205 ms land the kill at different points of a change.
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + 37 * round));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    // The child loops forever, so it may only end by the SIGKILL.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child gave up: " << WEXITSTATUS(status);
    int keysOld = 0;
    int keysNew = 0;
    const int withOld = LoginLocalDevice(handle_, 1, "a@x.test", "1111", &keysOld);
    const int withNew = LoginLocalDevice(handle_, 1, "a@x.test", "4444", &keysNew);
    // Exactly one of the two PINs must open the key, never both and never neither.
    EXPECT_TRUE((withOld == 1) != (withNew == 1)) << "round " << round << ": " << withOld << " " << withNew;
    // Whichever PIN opened it, the single identity must still be there: keysOld + keysNew is 1.
    EXPECT_EQ(1, keysOld + keysNew);
    Logout(handle_);
  }
}

}  // namespace
}  // namespace ferrixtest
