// ferrix-usbkey: makes simulated USB keys for tests and demonstrations.
//   ferrix-usbkey blank FOLDER --name NAME --vid HEX4 --pid HEX4 --serial SERIAL --prefix PREFIX
//                       --pin PIN [--number N]
//       makes FOLDER a blank key (no keys, sealed under PIN). Make it outside the device folder and
//       rename it in to plug it.
//   ferrix-usbkey put FOLDER --identity ID --password PASSWORD --pin PIN --server HOST:PORT
//                     [--enrol KEY-SERVER-FOLDER]
//       downloads the identity's key from the key server onto the key in FOLDER. With --enrol, an
//       identity the server does not know yet is registered and activated first (the code is read
//       from the key server's outbox in that folder).
#include "ferrix/DeviceKeys.h"
#include "ferrix/devices/Devices.h"
#include "ferrix/ferrix.h"

#include <dirent.h>
#include <libgen.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: ferrix-usbkey blank FOLDER --name NAME --vid HEX4 --pid HEX4 --serial SERIAL\n"
               "                           --prefix PREFIX --pin PIN [--number N]\n"
               "       ferrix-usbkey put FOLDER --identity ID --password PASSWORD --pin PIN --server HOST:PORT\n"
               "                         [--enrol KEY-SERVER-FOLDER]\n");
  return 2;
}

int fail(const std::string& what, int code) {
  std::fprintf(stderr, "ferrix-usbkey: %s: %d\n", what.c_str(), code);
  return 1;
}

bool readText(const std::string& path, std::string& text) {
  FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return false;
  char buffer[4096];
  text.clear();
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) text.append(buffer, n);
  std::fclose(file);
  return true;
}

// The code of the newest outbox mail to the identity.
std::string latestCode(const std::string& serverFolder, const std::string& identity) {
  std::vector<std::string> names;
  if (DIR* dir = ::opendir((serverFolder + "/outbox").c_str())) {
    while (const dirent* entry = ::readdir(dir)) names.push_back(entry->d_name);
    ::closedir(dir);
  }
  std::sort(names.rbegin(), names.rend());
  std::string upper = identity;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const auto& name : names) {
    std::string mail;
    if (!readText(serverFolder + "/outbox/" + name, mail)) continue;
    if (mail.find("To: " + upper + "\r\n") == std::string::npos) continue;
    const auto at = mail.find("X-IBC-VeriCode: ");
    if (at != std::string::npos) return mail.substr(at + 16, mail.find("\r\n", at) - at - 16);
  }
  return {};
}

int makeBlank(const std::string& folder, std::map<std::string, std::string>& options) {
  ferrix::UsbDevice device;
  device.name = options["name"];
  device.vid = options["vid"];
  device.pid = options["pid"];
  device.serial = options["serial"];
  device.prefix = options["prefix"];
  char* end = nullptr;
  const long number = std::strtol(options.count("number") ? options["number"].c_str() : "0", &end, 10);
  if (*end != '\0' || number < INT_MIN || number > INT_MAX || !options.count("pin")) return usage();
  device.number = static_cast<int>(number);
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return fail("mkdir " + folder, errno);
  // The keys first: a key is plugged once its "device.ini" is complete.
  if (!ferrix::writeDeviceKeys(folder, {}, options["pin"])) return fail("writing the keys", errno);
  if (!ferrix::writeDeviceIni(folder, device)) return fail("writing device.ini", errno);
  ferrix::UsbDevice check;
  if (!ferrix::readDevice(folder, check)) return fail("device.ini refused (bad vid, pid, serial or prefix)", -1);
  std::printf("%s\n", check.hidPath().c_str());
  return 0;
}

int putKey(const std::string& folder, std::map<std::string, std::string>& options) {
  for (const char* key : {"identity", "password", "pin", "server"}) {
    if (!options.count(key)) return usage();
  }
  ferrix::UsbDevice device;
  if (!ferrix::readDevice(folder, device)) return fail("no key in " + folder, -1);
  std::string parent = folder;
  ::setenv("FERRIX_DEVICE_DIR", ::dirname(parent.data()), 1);

  int handle = 0;
  CreateFerrix(&handle);
  SetGlobalAttribute(FERRIX_ATTR_KEY_STORAGE, "2");
  SetGlobalAttribute(FERRIX_ATTR_KEY_SERVER, options["server"].c_str());
  FerrixDeviceEntry* devices = nullptr;
  int count = 0;
  int r = GetDevicePrivateInfoEx(handle, &devices, &count);
  if (r != FERRIX_OK) return fail("listing the keys", r);
  int slot = 0;
  for (int i = 0; i < count; ++i) {
    if (device.hidPath() == devices[i].path) slot = i + 1;
  }
  FreePrivateInfoExData(devices, count);
  if (slot == 0) return fail("the key is not plugged", FERRIX_E_NO_DEVICE);
  int keys = 0;
  r = LoginLocalDevice(handle, slot, "", options["pin"].c_str(), &keys);
  if (r != FERRIX_OK) return fail("opening the key", r);

  const std::string& id = options["identity"];
  const std::string& password = options["password"];
  int status = 0;
  r = GetMemberStatus(handle, id.c_str(), &status);
  if (options.count("enrol") && (r == FERRIX_E_UNKNOWN_USER || (r == FERRIX_OK && status != 0))) {
    if (r == FERRIX_E_UNKNOWN_USER && (r = RegisterMailIdEx(handle, id.c_str(), password.c_str(), "usbkey")) != 1) {
      return fail("registering " + id, r);
    }
    const std::string code = latestCode(options["enrol"], id);
    r = ActiveIdentityAndDownloadEx(handle, id.c_str(), password.c_str(), code.c_str(), 1);
  } else {
    r = DownloadMailKey(handle, id.c_str(), password.c_str());
  }
  if (r != FERRIX_OK) return fail("downloading the key of " + id, r);
  Logout(handle);
  DestroyFerrix(handle);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  const std::string command = argv[1];
  const std::string folder = argv[2];
  std::map<std::string, std::string> options;
  for (int i = 3; i < argc; i += 2) {
    const std::string arg = argv[i];
    if (arg.rfind("--", 0) != 0 || i + 1 >= argc) return usage();
    options[arg.substr(2)] = argv[i + 1];
  }
  if (command == "blank") return makeBlank(folder, options);
  if (command == "put") return putKey(folder, options);
  return usage();
}
