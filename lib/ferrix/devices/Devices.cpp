/*
 * Finds USB keys by reading a "device.ini" in each sub-folder of a device folder, validating its
 * fields, and returns them sorted with one entry per key identity; it also writes that file by
 * atomic replacement. DeviceWatcher keeps its descriptors, listener and last known key set in a
 * heap State shared with one background thread. start opens inotify, the mount table and a stop
 * eventfd, optionally takes a silent first reading, then runs the thread. The thread wakes on any
 * of the three, rescans the whole folder and reports the difference from the last set to the
 * callback. stop signals the eventfd and joins; the destructor calls it.
 */
#include "ferrix/devices/Devices.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>

namespace ferrix {

namespace {

constexpr char kDeviceIni[] = "device.ini";

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool isHex4(const std::string& text) {
  return text.size() == 4 && std::all_of(text.begin(), text.end(), [](char c) {
           return std::isxdigit(static_cast<unsigned char>(c)) != 0;
         });
}

// Serials and prefixes become parts of device paths and registry key names: printable ASCII without
// the separators of either.
bool isPathPart(const std::string& text) {
  // Blank is excluded along with the control bytes, and so is any text of 128 characters or more.
  return !text.empty() && text.size() < 128 && std::all_of(text.begin(), text.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u < 0x7f && c != '#' && c != '\\' && c != '/';
  });
}

// Only a whole decimal that fits an int passes: "12x", empty text or a value past INT_MAX fails
// and leaves value unchanged.
bool parseNumber(const std::string& text, int& value) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const long number = std::strtol(text.c_str(), &end, 10);
  if (*end != '\0' || errno == ERANGE || number < INT_MIN || number > INT_MAX) return false;
  value = static_cast<int>(number);
  return true;
}

std::string joinPath(const std::string& folder, const std::string& name) {
  return !folder.empty() && folder.back() == '/' ? folder + name : folder + "/" + name;
}

// The effective user's name, else $USER, else empty, which makes deviceFolder return "/media/".
std::string userName() {
  char buffer[4096];
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr) {
    return found->pw_name;
  }
  const char* user = std::getenv("USER");
  return user != nullptr ? user : "";
}

}  // namespace

// vid, pid and prefix are lower-cased here; usbPath keeps vid and pid as stored, upper-case after
// readDevice.
std::string UsbDevice::hidPath() const {
  return "\\\\?\\hid#vid_" + lower(vid) + "&pid_" + lower(pid) + "&mi_00#" + lower(prefix) +
         "&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}";
}

std::string UsbDevice::usbPath() const {
  return "\\\\?\\USB#VID_" + vid + "&PID_" + pid + "#" + serial + "#{a5dcbf10-6530-11d2-901f-00c04fb951ed}";
}

std::string deviceFolder() {
  const char* configured = std::getenv("FERRIX_DEVICE_DIR");
  if (configured != nullptr && configured[0] != '\0') return configured;
  return "/media/" + userName();
}

const char* deviceIniName() { return kDeviceIni; }

// One read of at most 4096 bytes; device is assigned only when every field passes, so on false it
// is unchanged.
bool readDevice(const std::string& folder, UsbDevice& device) {
  const int fd = ::open(joinPath(folder, kDeviceIni).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[4096];
  const ssize_t length = ::read(fd, buffer, sizeof buffer);
  ::close(fd);
  if (length <= 0) return false;
  std::map<std::string, std::string> values;
  const std::string text(buffer, static_cast<std::size_t>(length));
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = std::min(text.find('\n', at), text.size());
    const std::size_t next = end + 1;
    if (end > at && text[end - 1] == '\r') --end;
    // The first '=' splits the line only if it lies inside it: a line without '=' is skipped, a
    // value may hold '=', and a repeated key keeps its last value.
    const auto eq = text.find('=', at);
    if (eq < end) values[text.substr(at, eq - at)] = text.substr(eq + 1, end - eq - 1);
    at = next;
  }
  for (const char* key : {"name", "vid", "pid", "serial", "prefix", "number"}) {
    if (values.count(key) == 0) return false;  // still being written, or not a key
  }
  UsbDevice read;
  read.folder = folder;
  read.name = values["name"];
  // Case is set before checking, so "096e" becomes "096E" and identities match whatever case the
  // file used.
  read.vid = upper(values["vid"]);
  read.pid = upper(values["pid"]);
  read.serial = values["serial"];
  read.prefix = lower(values["prefix"]);
  if (read.name.empty() || read.name.size() > 255 || !isHex4(read.vid) || !isHex4(read.pid) ||
      !isPathPart(read.serial) || !isPathPart(read.prefix) || !parseNumber(values["number"], read.number)) {
    return false;
  }
  device = std::move(read);
  return true;
}

bool writeDeviceIni(const std::string& folder, const UsbDevice& device) {
  const std::string text = "name=" + device.name + "\nvid=" + device.vid + "\npid=" + device.pid +
                           "\nserial=" + device.serial + "\nprefix=" + device.prefix +
                           "\nnumber=" + std::to_string(device.number) + "\n";
  const std::string path = joinPath(folder, kDeviceIni);
  // The temporary file sits in the same folder so rename replaces device.ini in one step: readers
  // see the old file or the complete new one, never text readDevice would reject as incomplete.
  std::string temp = path + ".tmpXXXXXX";
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  ok = ok && ::rename(temp.c_str(), path.c_str()) == 0;
  if (!ok) {
    // errno is kept across unlink so the caller sees the error of the step that failed.
    const int saved = errno;
    ::unlink(temp.c_str());
    errno = saved;
  }
  return ok;
}

std::vector<UsbDevice> listDevices(const std::string& root) {
  std::vector<UsbDevice> devices;
  DIR* dir = ::opendir(root.c_str());
  if (dir == nullptr) return devices;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    UsbDevice device;
    if (readDevice(joinPath(root, name), device)) devices.push_back(std::move(device));
  }
  ::closedir(dir);
  // Folder sorts last, so the duplicate kept is the one with the smallest folder: folders "a" and
  // "b" holding one key leave only "a".
  auto key = [](const UsbDevice& d) { return std::tie(d.vid, d.pid, d.serial, d.folder); };
  std::sort(devices.begin(), devices.end(), [&key](const UsbDevice& a, const UsbDevice& b) { return key(a) < key(b); });
  // Two folders claiming one key: the machine would see one device.
  devices.erase(std::unique(devices.begin(), devices.end(),
                            [](const UsbDevice& a, const UsbDevice& b) {
                              return a.vid == b.vid && a.pid == b.pid && a.serial == b.serial;
                            }),
                devices.end());
  return devices;
}

// Shared with the thread through a raw pointer; descriptors at -1 are not open, and the destructor
// closes only those opened, also after a start that failed part way.
struct DeviceWatcher::State {
  std::string root;
  Callback callback;
  int inotifyFd = -1;
  int mountFd = -1;
  int stopFd = -1;
  int rootWatch = -1;
  bool reportPresent = false;
  std::thread thread;
  std::mutex mutex;  // guards plugged
  std::map<std::string, UsbDevice> plugged;

  ~State() {
    for (int fd : {inotifyFd, mountFd, stopFd}) {
      if (fd >= 0) ::close(fd);
    }
  }

  // Runs on every rescan so folders created since then get watches; adding a watch to a folder
  // already watched updates its existing watch.
  void watchFolders() {
    constexpr uint32_t kFolderEvents =
        IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF;
    rootWatch = ::inotify_add_watch(inotifyFd, root.c_str(), kFolderEvents | IN_ONLYDIR);
    if (rootWatch < 0) return;  // no folder yet: a mount may create it
    DIR* dir = ::opendir(root.c_str());
    if (dir == nullptr) return;
    while (const dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      // A key's own folder: its "device.ini" may be completed after the folder appeared.
      ::inotify_add_watch(inotifyFd, joinPath(root, name).c_str(), kFolderEvents | IN_ONLYDIR);
    }
    ::closedir(dir);
  }

  // Departures are listed before arrivals; a key moved from folder a to folder b keeps its
  // identity, so it is reported as leaving from a and arriving at b.
  void rescan(bool report = true) {
    watchFolders();
    std::map<std::string, UsbDevice> now;
    for (UsbDevice& device : listDevices(root)) now.emplace(device.identity(), std::move(device));
    std::vector<std::pair<UsbDevice, bool>> changes;
    {
      std::lock_guard<std::mutex> lock(mutex);
      for (const auto& [id, device] : plugged) {
        const auto found = now.find(id);
        if (found == now.end() || found->second.folder != device.folder) changes.emplace_back(device, false);
      }
      for (const auto& [id, device] : now) {
        const auto found = plugged.find(id);
        if (found == plugged.end() || found->second.folder != device.folder) changes.emplace_back(device, true);
      }
      plugged = std::move(now);
    }
    if (!report) return;
    for (const auto& [device, arrived] : changes) {
      try {
        callback(device, arrived);
      } catch (...) {
        // A failing listener must not end the watcher; it has its own log.
      }
    }
  }

  void run() {
    // Keys already present become arrivals here, before the first wait.
    if (reportPresent) rescan(true);
    pollfd fds[3] = {{stopFd, POLLIN, 0}, {inotifyFd, POLLIN, 0}, {mountFd, POLLPRI, 0}};
    for (;;) {
      if (::poll(fds, 3, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Stop wins over other events that came with it: the loop ends without a last rescan.
      if (fds[0].revents != 0) return;
      if (fds[1].revents & POLLIN) {
        alignas(inotify_event) char buffer[16384];
        // The descriptor is non-blocking, so this drains every queued event; their contents are
        // dropped because rescan reads the whole folder.
        while (::read(inotifyFd, buffer, sizeof buffer) > 0) {
        }
      }
      if (fds[2].revents != 0) {
        // The mount table changed; reading it again re-arms the notification.
        char buffer[8192];
        ::lseek(mountFd, 0, SEEK_SET);
        while (::read(mountFd, buffer, sizeof buffer) > 0) {
        }
      }
      // Each wake-up from inotify or the mount table leads to one full rescan.
      rescan();
    }
  }
};

DeviceWatcher::DeviceWatcher(std::string root, Callback callback, bool reportPresent)
    : state_(std::make_unique<State>()) {
  state_->reportPresent = reportPresent;
  state_->root = std::move(root);
  state_->callback = std::move(callback);
}

DeviceWatcher::~DeviceWatcher() { stop(); }

bool DeviceWatcher::start(std::string* error) {
  // Already running: nothing to do.
  if (state_->thread.joinable()) return true;
  auto fail = [error](const std::string& call) {
    if (error != nullptr) *error = call + ": " + std::strerror(errno);
    return false;
  };
  state_->inotifyFd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (state_->inotifyFd < 0) return fail("inotify_init1");
  state_->mountFd = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  if (state_->mountFd < 0) return fail("open /proc/self/mountinfo");
  state_->stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (state_->stopFd < 0) return fail("eventfd");
  State* state = state_.get();
  // The first reading before start() returns: a key plugged right after it counts as an arrival.
  if (!state_->reportPresent) state_->rescan(false);
  // State outlives the thread because stop joins it before the destructor frees state_, unless
  // stop runs on the thread itself.
  state_->thread = std::thread([state] { state->run(); });
  return true;
}

void DeviceWatcher::stop() {
  if (!state_ || !state_->thread.joinable()) return;
  if (state_->thread.get_id() == std::this_thread::get_id()) return;  // a callback that ends the process
  // The eventfd write makes stopFd readable, which run checks first; after join the thread is not
  // joinable, so a later stop returns at once.
  const std::uint64_t one = 1;
  if (::write(state_->stopFd, &one, sizeof one) < 0) {
    // eventfd writes only fail on overflow, which one write cannot reach
  }
  state_->thread.join();
}

// A copy taken under the mutex, in identity order, that later rescans do not change.
std::vector<UsbDevice> DeviceWatcher::plugged() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  std::vector<UsbDevice> devices;
  for (const auto& entry : state_->plugged) devices.push_back(entry.second);
  return devices;
}

}  // namespace ferrix
