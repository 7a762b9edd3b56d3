// The whole first download of an inbox from a private Dovecot (every header and every body, until
// each mail is stored in state 4 in the encrypted store on disk), beside two other clients of the
// same server run in the same process, each side on a server user of its own holding the same
// messages (hard links of one Maildir):
// - mbsync (isync) with its default settings (it syncs every message file) into a Maildir;
// - the raw floor: one connection, LOGIN, SELECT, UID FETCH 1:* (BODY.PEEK[]), the bytes discarded.
// Ours goes the way a receive of the service goes: the store's receive of the folder (headers
// stored, body downloads queued), then the account's IMAP task queue until every body is stored.
// Right after its download each client receives again with nothing changed on the server (ours: the
// store's receive of the folder; mbsync: a second run over its Maildir and sync state).
// Medians of 5, the order of the three sides turned each round. Goals: ours at most 1.0x mbsync for
// the download, at most 1.5x mbsync for the resync.
//
//   protocol_imap_download_bench   (DOWNLOAD_BENCH_MAILS sets the number of mails, default 10000;
//                                   BENCH_LOG_LEVEL sets the log level; default 6, DEBUG, as the
//                                   service logs; mbsync must be installed; under taskset -c the
//                                   bench runs on the cores given, the goal's machine has 2)
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "DownloadMails.h"
#include "ImapAccountWorld.h"
#include "runtime/AbstractCallback.h"

extern char** environ;

namespace {

constexpr int kRuns = 5;
constexpr double kGoal = 1.0;  // ours against mbsync
constexpr double kResyncGoal = 1.5;  // a second receive with nothing new, ours against mbsync's
constexpr auto kLongest = std::chrono::minutes(30);  // one side's download, whatever the machine

std::runtime_error failure(const std::string& what) {
  return std::runtime_error(what + ": " + std::strerror(errno));
}

// A bare IMAP client over a socket: commands out, responses read line by line with literals skipped.
class RawImap {
 public:
  explicit RawImap(std::uint16_t port) : buffer_(1 << 20) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw failure("socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd_);
      throw failure("connect 127.0.0.1:" + std::to_string(port));
    }
    readLine();  // the greeting
  }
  ~RawImap() { ::close(fd_); }
  RawImap(const RawImap&) = delete;
  RawImap& operator=(const RawImap&) = delete;

  // Sends `tag command` and reads to its tagged answer, which must be OK. Untagged FETCH responses
  // are counted, their literals read and dropped.
  long command(const std::string& tag, const std::string& command) {
    const std::string line = tag + " " + command + "\r\n";
    for (std::size_t sent = 0; sent < line.size();) {
      const ssize_t n = ::send(fd_, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) throw failure("send " + command);
      sent += static_cast<std::size_t>(n);
    }
    long fetched = 0;
    for (;;) {
      std::string response = readLine();
      if (response.compare(0, tag.size() + 1, tag + " ") == 0) {
        if (response.compare(tag.size() + 1, 2, "OK") != 0) throw std::runtime_error(command + ": " + response);
        return fetched;
      }
      if (response.compare(0, 2, "* ") == 0 && response.find(" FETCH ") != std::string::npos) ++fetched;
      // A response goes on after each literal it holds.
      while (response.size() > 3 && response.compare(response.size() - 3, 3, "}\r\n") == 0) {
        const std::size_t open = response.rfind('{');
        if (open == std::string::npos) throw std::runtime_error("bad literal: " + response);
        skip(std::strtoull(response.c_str() + open + 1, nullptr, 10));
        response = readLine();
      }
    }
  }

 private:
  bool fill() {
    if (begin_ == end_) begin_ = end_ = 0;
    if (end_ == buffer_.size()) {
      std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
      if (end_ == buffer_.size()) buffer_.resize(buffer_.size() * 2);
    }
    const ssize_t n = ::recv(fd_, buffer_.data() + end_, buffer_.size() - end_, 0);
    if (n < 0) throw failure("recv");
    end_ += static_cast<std::size_t>(n);
    return n > 0;
  }

  std::string readLine() {
    std::size_t scanned = 0;  // bytes after begin_ known to hold no line end
    for (;;) {
      const char* from = buffer_.data() + begin_ + scanned;
      const void* found = std::memchr(from, '\n', end_ - begin_ - scanned);
      if (found != nullptr) {
        const std::size_t stop = static_cast<std::size_t>(static_cast<const char*>(found) - buffer_.data()) + 1;
        std::string line(buffer_.data() + begin_, stop - begin_);
        begin_ = stop;
        return line;
      }
      scanned = end_ - begin_;
      if (!fill()) throw std::runtime_error("the server closed the connection");
    }
  }

  void skip(std::size_t count) {
    while (count > 0) {
      if (begin_ == end_ && !fill()) throw std::runtime_error("the server closed the connection in a literal");
      const std::size_t taken = std::min(count, end_ - begin_);
      begin_ += taken;
      count -= taken;
    }
  }

  int fd_ = -1;
  std::vector<char> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

// The floor: every body of the inbox over one connection, nothing kept.
double bareDownload(std::uint16_t port, const std::string& user, long count) {
  long fetched = 0;
  const double seconds = benchsupport::secondsOf([&] {
    RawImap imap(port);
    imap.command("a", "LOGIN " + quoted(user) + " " + quoted(benchsupport::ImapAccountWorld::kPassword));
    imap.command("b", "SELECT INBOX");
    fetched = imap.command("c", "UID FETCH 1:* (BODY.PEEK[])");
    imap.command("d", "LOGOUT");
  });
  if (fetched != count) throw std::runtime_error("the bare fetch got " + std::to_string(fetched) + " mails");
  return seconds;
}

std::size_t filesIn(const std::string& dir) {
  std::size_t n = 0;
  std::error_code error;
  for (std::filesystem::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) ++n;
  return n;
}

// mbsync into a fresh Maildir below `dir`, with the configuration written there.
class MbsyncSide {
 public:
  MbsyncSide(const std::string& dir, std::uint16_t port, const std::string& user) : dir_(dir) {
    FileUtil::makeDirs(dir_);
    std::ofstream rc(dir_ + "/.mbsyncrc");
    rc << "IMAPAccount bench\nHost 127.0.0.1\nPort " << port << "\nUser " << user << "\nPass "
       << benchsupport::ImapAccountWorld::kPassword << "\nSSLType None\nAuthMechs LOGIN\n\n"
       << "IMAPStore far\nAccount bench\n\n"
       << "MaildirStore near\nPath " << dir_ << "/mail/\nInbox " << dir_ << "/mail/INBOX\n\n"
       << "Channel download\nFar :far:\nNear :near:\nPatterns INBOX\nCreate Near\nSyncState *\n";
    if (!rc.flush()) throw failure("write " + dir_ + "/.mbsyncrc");
  }

  double download(std::size_t count) {
    std::error_code ignored;
    std::filesystem::remove_all(dir_ + "/mail", ignored);
    FileUtil::makeDirs(dir_ + "/mail");
    return run(count);
  }

  // A second run over the Maildir and sync state the download left: nothing to fetch.
  double resync(std::size_t count) { return run(count); }

 private:
  double run(std::size_t count) {
    const std::string rc = dir_ + "/.mbsyncrc";
    const std::string log = dir_ + "/mbsync.log";
    std::array<const char*, 6> args{"mbsync", "-q", "-c", rc.c_str(), "download", nullptr};
    int status = -1;
    const double seconds = benchsupport::secondsOf([&] {
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
      pid_t pid = 0;
      const int spawned = posix_spawnp(&pid, "mbsync", &actions, nullptr, const_cast<char* const*>(args.data()),
                                       environ);
      posix_spawn_file_actions_destroy(&actions);
      if (spawned != 0) {
        errno = spawned;
        throw failure("mbsync could not be started (the isync package brings it)");
      }
      while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) throw failure("waitpid mbsync");
      }
    });
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::string said;
      FileUtil::readFile(log, said);
      throw std::runtime_error("mbsync ended with status " + std::to_string(status) + ": " + said);
    }
    const std::size_t stored = filesIn(dir_ + "/mail/INBOX/cur") + filesIn(dir_ + "/mail/INBOX/new");
    if (stored != count) throw std::runtime_error("mbsync stored " + std::to_string(stored) + " mails");
    return seconds;
  }

  std::string dir_;
};

// Swallows the receive's events, as a front end that shows nothing would; counts the new mails told.
class QuietCallback : public AbstractCallback {
 public:
  void notify(const ProgressEvent& event) override {
    if (event.type == kProgressItem) ++newMails;
  }
  int newMails = 0;
};

std::vector<CFolder::MailPtr> liveMails(CFolder& folder) {
  std::vector<CFolder::MailPtr> mails;
  for (const auto& entry : folder.listMail()) {
    if (entry.second->state() != kMailDeleted) mails.push_back(entry.second);
  }
  return mails;
}

// Ours: the store's receive of the inbox, then the task queue's body downloads until every mail's
// record says 4 (its row is written before the record changes).
double plimoDownload(benchsupport::ImapAccountWorld& world, int accountId, std::size_t count) {
  const auto inbox = world.folder(accountId, "INBOX");
  if (!liveMails(*inbox).empty()) throw std::runtime_error("the inbox was received before the bench");
  const FolderRecord request = inbox->folderInfo();
  QuietCallback callback;
  const auto start = std::chrono::steady_clock::now();
  {
    mailcore::AutoreleasePool pool;
    const int result = world.manager->FetchMsgList(request, &callback);
    if (result != 0) throw std::runtime_error("FetchMsgList: " + std::to_string(result));
  }
  const std::vector<CFolder::MailPtr> mails = liveMails(*inbox);
  if (mails.size() != count) throw std::runtime_error("headers stored: " + std::to_string(mails.size()));
  // Bodies arrive in any order: the cursor stops at the first one not stored yet and looks again.
  std::size_t stored = 0;
  while (stored < mails.size()) {
    if (mails[stored]->getEmailInfo(false)->done == kMailFileStored) {
      ++stored;
      continue;
    }
    if (std::chrono::steady_clock::now() - start > kLongest) {
      throw std::runtime_error("bodies stored: " + std::to_string(stored) + " of " + std::to_string(count));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Ours again over the inbox just downloaded, nothing changed on the server: the receive lists the
// server's uids and flags, finds every mail stored and every mark the same, and ends.
double plimoResync(benchsupport::ImapAccountWorld& world, int accountId, std::size_t count) {
  const auto inbox = world.folder(accountId, "INBOX");
  const FolderRecord request = inbox->folderInfo();
  QuietCallback callback;
  int result = -1;
  const double seconds = benchsupport::secondsOf([&] {
    mailcore::AutoreleasePool pool;
    result = world.manager->FetchMsgList(request, &callback);
  });
  if (result != 0) throw std::runtime_error("FetchMsgList (resync): " + std::to_string(result));
  const std::size_t stored = liveMails(*inbox).size();
  if (callback.newMails != 0 || stored != count) {
    throw std::runtime_error("the resync told " + std::to_string(callback.newMails) + " new mails, " +
                             std::to_string(stored) + " stored");
  }
  return seconds;
}

std::size_t mailsFromEnvironment() {
  const char* text = std::getenv("DOWNLOAD_BENCH_MAILS");
  if (text == nullptr) return 10000;
  const long n = std::atol(text);
  if (n <= 0) throw std::runtime_error(std::string("DOWNLOAD_BENCH_MAILS is not a count: ") + text);
  return static_cast<std::size_t>(n);
}

// The cores this process may run on (a bench started under taskset runs on fewer than the machine has).
unsigned usableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return std::thread::hardware_concurrency();
  return static_cast<unsigned>(CPU_COUNT(&set));
}

double loadAverage() {
  double load = 0;
  return ::getloadavg(&load, 1) == 1 ? load : -1;
}

void printRatio(const char* what, double a, double b, const char* goal) {
  std::printf("%-16s %.2f%s\n", what, b > 0 ? a / b : 0, goal);
}

}  // namespace

int main() {
  try {
    const std::size_t count = mailsFromEnvironment();
    const double loadAtStart = loadAverage();
    benchsupport::ImapAccountWorld world("/tmp/plimo-download-bench-XXXXXX", PLIMO_CONFIG_DIR);
    const std::string first = "download0@example.test";
    const std::string mbsyncUser = "mbsync@example.test";
    const std::string bareUser = "bare@example.test";
    std::size_t bytes = 0;
    for (std::size_t n = 1; n <= count; ++n) {
      const std::string mail = benchsupport::downloadMail(static_cast<int>(n), first);
      bytes += mail.size();
      world.peer->addMaildirMessage(first, "", mail);
    }
    std::vector<int> accounts;
    for (int run = 0; run < kRuns; ++run) {
      const std::string user = "download" + std::to_string(run) + "@example.test";
      if (run != 0) world.cloneInbox(first, user);
      accounts.push_back(world.addAccount(user, true));
    }
    for (const std::string& user : {mbsyncUser, bareUser}) {
      world.peer->addUser(user, benchsupport::ImapAccountWorld::kPassword);
      world.cloneInbox(first, user);
    }
    world.start();
    // The first SELECT of a user indexes its files: kept out of every timing, as is reading the
    // files into the page cache.
    std::vector<std::string> users = world.users;
    users.push_back(mbsyncUser);
    users.push_back(bareUser);
    for (const std::string& user : users) {
      RawImap imap(world.peer->imapPort());
      imap.command("a", "LOGIN " + quoted(user) + " " + quoted(benchsupport::ImapAccountWorld::kPassword));
      imap.command("b", "EXAMINE INBOX");
      if (imap.command("c", "UID FETCH 1:* (FLAGS)") != static_cast<long>(count)) {
        throw std::runtime_error("the server does not list every mail of " + user);
      }
    }
    bareDownload(world.peer->imapPort(), bareUser, static_cast<long>(count));

    // The engine's set-up may have left a line unfinished on the console.
    std::printf("\nfirst download: %zu mails, %.1f MB (7 in 10 text mails of 2-6 KB, 3 in 10 with a 20-200 KiB "
                "attachment); %u cores, load %.1f at the start; medians of %d\n",
                count, static_cast<double>(bytes) / 1e6, usableCores(), loadAtStart, kRuns);
    std::fflush(stdout);
    MbsyncSide mbsync(world.root + "/mbsync", world.peer->imapPort(), mbsyncUser);
    std::vector<double> ours, theirs, floors, ourResyncs, theirResyncs;
    // Each client's resync right after its own download, on the state that download left.
    const std::array<std::function<void(int)>, 3> sides{
        [&](int run) {
          const int account = accounts[static_cast<std::size_t>(run)];
          ours.push_back(plimoDownload(world, account, count));
          ourResyncs.push_back(plimoResync(world, account, count));
        },
        [&](int) {
          theirs.push_back(mbsync.download(count));
          theirResyncs.push_back(mbsync.resync(count));
        },
        [&](int) { floors.push_back(bareDownload(world.peer->imapPort(), bareUser, static_cast<long>(count))); }};
    for (int run = 0; run < kRuns; ++run) {
      for (int k = 0; k < 3; ++k) sides[static_cast<std::size_t>((run + k) % 3)](run);
      std::printf("round %d: plimo %.2f s, mbsync %.2f s, bare %.2f s; resync plimo %.3f s, mbsync %.3f s "
                  "(load %.1f)\n",
                  run + 1, ours.back(), theirs.back(), floors.back(), ourResyncs.back(), theirResyncs.back(),
                  loadAverage());
      std::fflush(stdout);
    }
    const double a = benchsupport::medianOf(ours);
    const double b = benchsupport::medianOf(theirs);
    const double c = benchsupport::medianOf(floors);
    const double megabytes = static_cast<double>(bytes) / 1e6;
    std::printf("first download of %zu mails (%.1f MB) on %u cores, load %.1f at the start and %.1f at the end\n",
                count, megabytes, usableCores(), loadAtStart, loadAverage());
    std::printf("medians: plimo %.2f s (%.1f MB/s), mbsync %.2f s (%.1f MB/s), bare UID FETCH %.2f s (%.1f MB/s)\n",
                a, megabytes / a, b, megabytes / b, c, megabytes / c);
    char goal[64];
    std::snprintf(goal, sizeof goal, " (goal <= %.1f: %s)", kGoal, b > 0 && a / b <= kGoal ? "met" : "missed");
    printRatio("plimo / mbsync:", a, b, goal);
    printRatio("plimo / bare:", a, c, "");
    printRatio("mbsync / bare:", b, c, "");
    const double resyncOurs = benchsupport::medianOf(ourResyncs);
    const double resyncTheirs = benchsupport::medianOf(theirResyncs);
    std::printf("resync, nothing changed: plimo %.3f s, mbsync %.3f s\n", resyncOurs, resyncTheirs);
    std::snprintf(goal, sizeof goal, " (goal <= %.1f: %s)", kResyncGoal,
                  resyncTheirs > 0 && resyncOurs / resyncTheirs <= kResyncGoal ? "met" : "missed");
    printRatio("resync / mbsync:", resyncOurs, resyncTheirs, goal);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench failed: %s\n", e.what());
    return 1;
  }
  std::fflush(stdout);
  std::_Exit(0);
}
