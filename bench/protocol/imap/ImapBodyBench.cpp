// Downloading the bodies of a received IMAP inbox into encrypted mail files, against a raw floor
// measured in the same run on the same server (medians of 3, each side run alternately): the
// account's task queue downloads every body that the header sync queued (the time from the end of
// the header sync until every mail of the folder is stored with its file), against a bare logged-in
// session fetching the same bodies one UID FETCH per message, nothing parsed or stored.
//
//   protocol_imap_body_bench [messages [size]]   (default 1000 messages of about 20000 bytes;
//                                                 BENCH_LOG_LEVEL sets the log level; default 6)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ImapAccountWorld.h"
#include "mailcore/MCData.h"
#include "protocol/imap/ImapProtocol.h"

namespace {

constexpr int kRuns = 3;
constexpr const char* kInbox = "INBOX";

std::size_t withBodies(benchsupport::ImapAccountWorld& world, int account, CFolder& folder) {
  std::vector<MailRecord> rows;
  world.db->queryMailsByFolder(account, folder.id(), rows);
  std::size_t n = 0;
  for (const MailRecord& row : rows) n += row.done == kMailFileStored ? 1 : 0;
  return n;
}

long rawBodyFetch(benchsupport::ImapAccountWorld& world, const std::string& user, int count) {
  mailcore::AutoreleasePool pool;
  mailcore::IMAPSession* session = world.session(user);
  long bytes = 0;
  for (int uid = 1; uid <= count; ++uid) {
    mailcore::AutoreleasePool each;
    mailcore::ErrorCode error = mailcore::ErrorNone;
    mailcore::Data* data = session->fetchMessageByUID(MCSTR("INBOX"), static_cast<std::uint32_t>(uid), nullptr, &error);
    if (error != mailcore::ErrorNone || data == nullptr) throw std::runtime_error("raw fetch of uid " + std::to_string(uid));
    bytes += data->length();
  }
  session->disconnect();
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 1000;
  const std::size_t size = argc > 2 ? static_cast<std::size_t>(std::atol(argv[2])) : 20000;
  try {
    benchsupport::ImapAccountWorld world("/tmp/plimo-imap-body-bench-XXXXXX", PLIMO_CONFIG_DIR);
    const std::string first = "body0@example.test";
    for (int n = 1; n <= count; ++n) {
      world.peer->addMaildirMessage(
          first, "",
          testpeers::makeTestMessage("Message " + std::to_string(n), "Sender <sender" + std::to_string(n % 300) +
                                     "@example.test>", first, size - 500 + static_cast<std::size_t>(n % 1000)));
    }
    std::vector<int> accounts;
    for (int run = 0; run < kRuns; ++run) {
      const std::string user = "body" + std::to_string(run) + "@example.test";
      if (run != 0) world.cloneInbox(first, user);
      accounts.push_back(world.addAccount(user, true));
    }
    world.start();

    std::vector<double> downloads, floors;
    for (int run = 0; run < kRuns; ++run) {
      long bytes = 0;
      floors.push_back(benchsupport::secondsOf([&] { bytes = rawBodyFetch(world, first, count); }));
      if (bytes <= 0) throw std::runtime_error("raw body fetch");

      auto inbox = world.folder(accounts[run], kInbox);
      ImapProtocol protocol(*world.manager->getAccountById(accounts[run]));
      inbox->setFetchStatus(1, &protocol);
      if (protocol.FetchMsgList(inbox->id()) != 0) throw std::runtime_error("FetchMsgList");
      const auto start = std::chrono::steady_clock::now();
      const auto limit = start + std::chrono::minutes(10);
      while (withBodies(world, accounts[run], *inbox) < static_cast<std::size_t>(count)) {
        if (std::chrono::steady_clock::now() > limit) throw std::runtime_error("bodies not all stored");
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      downloads.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    std::printf("messages: %d of about %zu bytes, medians of %d\n", count, size, kRuns);
    benchsupport::printMedianRatio("queued body downloads against one raw UID FETCH per body", downloads, floors, 1.0);
    std::printf("queued body downloads: %.0f mails/s, floor %.0f mails/s\n", count / benchsupport::medianOf(downloads),
                count / benchsupport::medianOf(floors));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench failed: %s\n", e.what());
    return 1;
  }
  std::fflush(stdout);
  std::_Exit(0);
}
