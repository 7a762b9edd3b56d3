#pragma once
// Static system utilities: the machine identifier, names, the registry stand-in, a TCP reachability
// probe, the background memory trim and the processors the process may use.

#include <string>

#include "platform/Registry.h"

class SysUtil {
 public:
  // The machine identifier: processor identification leaf 1, EDX then EAX, 16 upper-case
  // hexadecimal digits.
  static std::string getCpuId();
  // Today's local date as "%Y-%m-%d.txt".
  static std::string todayTxtName();
  // A headless service shows no dialog: the text goes to the log as a warning. Always 0.
  static int messageBox(const std::wstring& text, const std::wstring& caption);
  // The string value `valueName` of the key `subKey` under `root` of the registry store. True with
  // the value in `out` when it can be read and holds at most 129 UTF-16 units (260 bytes with its
  // terminator, the limit of the reader); false with `out` unchanged otherwise.
  static bool readRegistryString(const std::wstring& subKey, const std::wstring& valueName,
                                 platform::RegistryRoot root, std::string& out);
  // 0 when a TCP connection to the host's first IPv4 address and the port completes within one
  // second, -1 otherwise (unknown host, refused, unreachable, time-out). The socket is closed in
  // every case.
  static int tcpConnectTest(const std::string& host, int port);
  // The completion step of tcpConnectTest for a non-blocking socket: `connectResult` is what
  // connect() returned (errno still holding its error). Waits up to one second and then checks
  // the socket's own error, since a refused connection also shows as writable. 0, or -1 with errno
  // saying why (ETIMEDOUT after the second).
  static int waitConnect(int socket, int connectResult);
  // Unless a trim is already under way, starts a detached thread that hands unused heap memory back
  // to the system after `delaySeconds`, once the user has been idle for more than 30 seconds
  // (runtime/MemoryTrim.h).
  static void startMemoryTrim(float delaySeconds);
  // The processors this process may run on (fewer than the machine's under taskset or a cgroup's
  // cpuset); at least 1.
  static unsigned usableCores();
};
