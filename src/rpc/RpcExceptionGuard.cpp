#include "rpc/RpcExceptionGuard.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <string>

#include "runtime/UserPath.h"

namespace rpc_guard {

void appendExceptionLine() noexcept {
  char line[64] = {0};
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  if (localtime_r(&now, &local) == nullptr) return;
  const std::size_t length = std::strftime(line, sizeof line, "%Y-%m-%d %H:%M:%S : GRPC Exception ! \r\n", &local);
  std::string path;
  try {
    path = user_data_file(kExceptionLog);
  } catch (...) {
    return;  // no memory for the path: the line is dropped
  }
  // O_CREAT without creating the folder: with no "logs" in the user data directory nothing is written.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  // One write per line, so that concurrent failures never split each other's lines.
  const ssize_t written = ::write(fd, line, length);
  (void)written;
  ::close(fd);
}

}  // namespace rpc_guard
