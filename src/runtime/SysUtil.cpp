/*
 * Implements SysUtil for a headless Linux service. The machine id and registry reads go to the
 * platform layer, and dialogs go to the log. The TCP probe resolves the host's first IPv4 address
 * and starts a non-blocking connect. waitConnect then bounds the wait with poll and reads the
 * outcome from SO_ERROR.
 */
#include "runtime/SysUtil.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <thread>

#include "platform/FailureLog.h"
#include "platform/Machine.h"
#include "runtime/Logger.h"
#include "runtime/MemoryTrim.h"
#include "runtime/StrUtil.h"

namespace {

// The whole budget of one waitConnect call; retries after EINTR share it rather than restarting
// it.
constexpr int kConnectTimeoutMs = 1000;
constexpr std::size_t kRegistryValueUnits = 129;  // 260 bytes of UTF-16 with the terminator

// Code points above U+FFFF take a surrogate pair in UTF-16, so they count twice: "a" followed by
// U+1F600 gives 3.
std::size_t utf16Units(const std::wstring& text) {
  std::size_t units = 0;
  for (wchar_t c : text) units += static_cast<std::uint32_t>(c) > 0xFFFF ? 2 : 1;
  return units;
}

bool firstIpv4Address(const std::string& host, int port, sockaddr_in* address) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int error = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (error != 0) {
    platform::logFailure("getaddrinfo(" + host + ") failed: " +
                         (error == EAI_SYSTEM ? std::string(std::strerror(errno)) : ::gai_strerror(error)));
    return false;
  }
  if (found == nullptr) return false;
  *address = *reinterpret_cast<const sockaddr_in*>(found->ai_addr);
  address->sin_port = htons(static_cast<std::uint16_t>(port));
  ::freeaddrinfo(found);
  return true;
}

}  // namespace

std::string SysUtil::getCpuId() { return platform::machineId(); }

std::string SysUtil::todayTxtName() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char name[128];
  std::strftime(name, sizeof name, "%Y-%m-%d.txt", &local);
  return name;
}

int SysUtil::messageBox(const std::wstring& text, const std::wstring& caption) {
  LOG_WARN("%s: %s", StrUtil::wideToUtf8(caption).c_str(), StrUtil::wideToUtf8(text).c_str());
  return 0;
}

bool SysUtil::readRegistryString(const std::wstring& subKey, const std::wstring& valueName,
                                 platform::RegistryRoot root, std::string& out) {
  std::string value;
  if (!platform::registry()->readString(root, StrUtil::wideToUtf8(subKey), StrUtil::wideToUtf8(valueName), &value)) {
    return false;
  }
  // The stored value may carry its terminator: "abc" followed by two NULs becomes "abc".
  value.resize(value.find('\0') == std::string::npos ? value.size() : value.find('\0'));
  if (utf16Units(StrUtil::utf8ToWide(value)) > kRegistryValueUnits) return false;
  out = value;
  return true;
}

unsigned SysUtil::usableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The affinity mask reflects taskset and cpusets. hardware_concurrency may report 0, hence the
  // floor of 1.
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return static_cast<unsigned>(CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

int SysUtil::tcpConnectTest(const std::string& host, int port) {
  if (port < 0 || port > 65535) return -1;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    platform::logCallFailure("socket", host + ":" + std::to_string(port), errno);
    return -1;
  }
  sockaddr_in address{};
  int result = -1;
  if (firstIpv4Address(host, port, &address)) {
    // Non-blocking so connect returns at once with EINPROGRESS and the wait can be bounded. The
    // original flags are restored before closing.
    const int flags = ::fcntl(fd, F_GETFL, 0);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    const int connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    result = waitConnect(fd, connected);
    // waitConnect leaves errno saying why, such as ETIMEDOUT or ECONNREFUSED.
    if (result != 0) platform::logCallFailure("connect", host + ":" + std::to_string(port), errno);
    ::fcntl(fd, F_SETFL, flags);
  }
  ::close(fd);
  return result;
}

int SysUtil::waitConnect(int socket, int connectResult) {
  if (connectResult == 0) return 0;
  // errno still holds connect's error; anything but EINPROGRESS has already failed.
  if (errno != EINPROGRESS) return -1;
  pollfd watch{socket, POLLOUT, 0};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kConnectTimeoutMs);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The remaining time is recomputed each pass so that EINTR retries end at the deadline. It is
    // clamped at 0 so a late pass polls without blocking.
    const int ready = ::poll(&watch, 1, static_cast<int>(std::max<long long>(0, left.count())));
    if (ready > 0) break;
    if (ready == 0) errno = ETIMEDOUT;
    if (ready == 0 || errno != EINTR) return -1;
  }
  int error = 0;
  socklen_t length = sizeof error;
  // A refused connection also shows as writable; SO_ERROR holds the real result.
  if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return -1;
  if (error != 0) {
    errno = error;
    return -1;
  }
  return 0;
}

void SysUtil::startMemoryTrim(float delaySeconds) { MemoryTrim::getInstance()->start(delaySeconds); }
