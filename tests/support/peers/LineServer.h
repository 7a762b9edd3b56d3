#pragma once
// A scripted line server on 127.0.0.1 for what no real server does: raw commands, odd replies, dropped
// connections, silent peers. Each accepted connection runs the script on the server's own thread, or
// on a thread of its own where a client holds several connections open at once.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testpeers {

class LineConnection {
 public:
  // Every line read is also appended to log under logMutex, at once.
  LineConnection(int fd, int stopFd, std::mutex& logMutex, std::vector<std::string>& log)
      : fd_(fd), stopFd_(stopFd), logMutex_(logMutex), log_(log) {}

  // Sends text as it is (give the CR LF yourself); false when the peer is gone, the server stops or the
  // peer has taken nothing for 30 s.
  bool send(const std::string& text);
  // One line without its CR LF; false when the peer closed, the server stops or 30 s pass.
  bool readLine(std::string& line);
  // Reads and discards until the peer closes or the server stops.
  void drain();
  // Stops reading until the server stops (the peer's writes fill the buffers and block).
  void stall();
  const std::vector<std::string>& received() const { return received_; }
  // The socket, and what was read past the last line: for a script that goes on relaying bytes.
  int fd() const { return fd_; }
  // Readable once the server stops: a relaying script polls it beside its sockets.
  int stopFd() const { return stopFd_; }
  std::string takeBuffered() {
    std::string rest;
    rest.swap(buffer_);
    return rest;
  }

 private:
  bool waitReadable(int timeoutMs, bool evenWhenStopping);
  int fd_;
  int stopFd_;
  std::mutex& logMutex_;
  std::vector<std::string>& log_;
  std::string buffer_;
  std::vector<std::string> received_;
};

class LineServer {
 public:
  using Script = std::function<void(LineConnection&)>;
  enum class Serving { OneAtATime, Concurrently };

  // receiveBuffer > 0 sets a small socket receive buffer (to block a writing client early).
  explicit LineServer(Script script, int receiveBuffer = 0, Serving serving = Serving::OneAtATime);
  ~LineServer();
  LineServer(const LineServer&) = delete;
  LineServer& operator=(const LineServer&) = delete;

  std::uint16_t port() const { return port_; }
  // Every line read on every connection so far.
  std::vector<std::string> received() const;
  int connections() const { return connections_; }

 private:
  void run();
  void serveConnection(int fd);

  Script script_;
  Serving serving_;
  int listenFd_ = -1;
  int stopPipe_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::atomic<int> connections_{0};
  mutable std::mutex mutex_;
  std::vector<std::string> received_;
  std::thread thread_;
  std::vector<std::thread> connectionThreads_;  // Serving::Concurrently; joined at the stop
};

// A clear client connection to a server on 127.0.0.1, read line by line: the far side of a relay that
// a test puts between a client and a real server.
class LineClient {
 public:
  explicit LineClient(std::uint16_t port);
  ~LineClient();
  LineClient(const LineClient&) = delete;
  LineClient& operator=(const LineClient&) = delete;
  bool ok() const { return fd_ >= 0; }
  // Sends text as it is (give the CR LF yourself).
  bool send(const std::string& text);
  // One line without its CR LF; false when the server closed.
  bool readLine(std::string& line);

 private:
  int fd_ = -1;
  std::string buffer_;
};

// A listener that never accepts: connections complete in the kernel and then hear nothing.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace testpeers
