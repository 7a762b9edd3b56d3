#pragma once
// Simulated USB keys for tests, made with the staged ferrix-usbkey program: a blank key is made
// beside the device folder and plugged by renaming it in, as a drive would appear.

#include <string>
#include <vector>

namespace testsupport {

struct UsbKeySpec {
  std::string name;
  std::string vid;     // four hexadecimal digits
  std::string pid;
  std::string serial;
  std::string prefix;  // parent id prefix, e.g. "7&1a2b3c4d&0"
  std::string pin;
};

struct KeyOnDevice {
  std::string identity;
  std::string password;  // the identity's key-server password
};

// Makes the key in `folder` and puts each identity's key on it from the key server at `server`
// (enrolling identities the server does not know, with the codes from `serverFolder`'s outbox).
// Fails the running test when the program fails.
void makeUsbKey(const std::string& folder, const UsbKeySpec& spec, const std::vector<KeyOnDevice>& keys,
                const std::string& server, const std::string& serverFolder);

// Runs a program with arguments; its exit status (-1 when it could not run or ended by a signal).
int runProgram(const std::vector<std::string>& argv);

}  // namespace testsupport
