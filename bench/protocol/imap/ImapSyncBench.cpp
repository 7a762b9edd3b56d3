// Synchronising an IMAP inbox into an encrypted main.db on disk, against raw floors measured in the
// same run on the same server (medians of 5, each side run alternately):
// - the first header sync of a folder (listing, headers in 10/100/1000 batches, every header
//   parsed and stored, one event each) against a bare session fetching the same uids with the same
//   request kind in the same batches, nothing parsed or stored (goal: at most 1.5);
// - a resync with nothing changed against UID FETCH 1:* (UID FLAGS) on a logged-in session (goal:
//   at most 3);
// - the time from the start of the first sync to its first new-mail event.
// Each first sync runs on an account of its own whose server user holds the same messages.
//
//   protocol_imap_bench [messages [size]]   (default 20000 messages of about 3500 bytes;
//                                            BENCH_LOG_LEVEL sets the log level; default 6,
//                                            DEBUG, as the service logs)
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "ImapAccountWorld.h"
#include "mailcore/MCArray.h"
#include "mailcore/MCIndexSet.h"
#include "protocol/imap/ImapProtocol.h"
#include "runtime/AbstractCallback.h"

namespace {

constexpr int kRuns = 5;
constexpr const char* kInbox = "INBOX";

// Remembers when the first stored mail was reported.
class FirstMailClock : public AbstractCallback {
 public:
  void notify(const ProgressEvent& event) override {
    if (event.type == kProgressItem && !seen_) {
      seen_ = true;
      first_ = std::chrono::steady_clock::now();
    }
    if (event.type == kProgressItem) ++mails;
  }
  double secondsAfter(std::chrono::steady_clock::time_point start) const {
    return seen_ ? std::chrono::duration<double>(first_ - start).count() : -1;
  }
  int mails = 0;

 private:
  bool seen_ = false;
  std::chrono::steady_clock::time_point first_;
};

class CountingCallback : public mailcore::IMAPProgressCallback {
 public:
  void itemsProgress(mailcore::IMAPSession*, unsigned, unsigned, mailcore::IMAPMessage*) override { ++count; }
  long count = 0;
};

mailcore::IndexSet* everything() {
  return mailcore::IndexSet::indexSetWithRange(mailcore::RangeMake(1, UINT64_MAX));
}

unsigned rawListing(mailcore::IMAPSession& session);

// The floor of the first sync: log in, select, and fetch the uids newest first in the protocol's
// batches with its request kind and extra fields; the messages are counted, never parsed. With
// `listFirst` the uid and flag listing the protocol starts with comes first.
long rawHeaderFetch(benchsupport::ImapAccountWorld& world, const std::string& user, int count, bool listFirst) {
  mailcore::AutoreleasePool pool;
  mailcore::IMAPSession* session = world.session(user);
  if (listFirst && rawListing(*session) != static_cast<unsigned>(count)) throw std::runtime_error("raw listing");
  mailcore::Array* extra = mailcore::Array::array();
  extra->addObject(MCSTR("X-IBC-SecMail"));
  extra->addObject(MCSTR("X-P-CUID"));
  const auto kind = static_cast<mailcore::IMAPMessagesRequestKind>(mailcore::IMAPMessagesRequestKindFlags |
                                                                   mailcore::IMAPMessagesRequestKindHeaders |
                                                                   mailcore::IMAPMessagesRequestKindFullHeaders);
  CountingCallback counter;
  std::uint64_t highest = static_cast<std::uint64_t>(count);
  for (std::size_t length : ImapProtocol::headerBatches(static_cast<std::size_t>(count))) {
    mailcore::AutoreleasePool batchPool;
    const std::uint64_t lowest = highest - length + 1;
    mailcore::ErrorCode error = mailcore::ErrorNone;
    session->fetchMessagesByUIDWithExtraHeaders(MCSTR("INBOX"), kind,
                                                mailcore::IndexSet::indexSetWithRange(
                                                    mailcore::RangeMake(lowest, highest - lowest)),
                                                &counter, extra, &error);
    if (error != mailcore::ErrorNone) throw std::runtime_error("raw header fetch: " + std::to_string(error));
    highest = lowest - 1;
  }
  session->disconnect();
  return counter.count;
}

// The raw listing UID FETCH 1:* (UID FLAGS) on a logged-in session with the inbox selected.
unsigned rawListing(mailcore::IMAPSession& session) {
  mailcore::AutoreleasePool pool;
  mailcore::ErrorCode error = mailcore::ErrorNone;
  mailcore::Array* messages = session.fetchMessagesByUID(MCSTR("INBOX"), mailcore::IMAPMessagesRequestKindFlags,
                                                         everything(), nullptr, &error);
  if (error != mailcore::ErrorNone || messages == nullptr) throw std::runtime_error("raw listing");
  return messages->count();
}

std::size_t storedMails(CFolder& folder) {
  std::size_t n = 0;
  for (const auto& entry : folder.listMail()) n += entry.second->state() != kMailDeleted ? 1 : 0;
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 20000;
  const std::size_t size = argc > 2 ? static_cast<std::size_t>(std::atol(argv[2])) : 3500;
  try {
    benchsupport::ImapAccountWorld world("/tmp/plimo-imap-bench-XXXXXX", PLIMO_CONFIG_DIR);
    // Received mail: no client id of ours, a few sizes of body.
    const std::string first = "sync0@example.test";
    for (int n = 1; n <= count; ++n) {
      world.peer->addMaildirMessage(
          first, "",
          testpeers::makeTestMessage("Message " + std::to_string(n), "Sender " + std::to_string(n % 300) +
                                     " <sender" + std::to_string(n % 300) + "@example.test>",
                                     first, size - 500 + static_cast<std::size_t>(n % 1000)));
    }
    std::vector<int> accounts;
    for (int run = 0; run < kRuns; ++run) {
      const std::string user = "sync" + std::to_string(run) + "@example.test";
      if (run != 0) world.cloneInbox(first, user);
      accounts.push_back(world.addAccount(user));
    }
    world.start();
    // The first SELECT of a user indexes the files: keep it out of every timing.
    for (const std::string& user : world.users) {
      mailcore::AutoreleasePool pool;
      mailcore::IMAPSession* session = world.session(user);
      if (rawListing(*session) != static_cast<unsigned>(count)) throw std::runtime_error("server count " + user);
      session->disconnect();
    }

    std::vector<double> syncs, headerFloors, listedFloors, firstEvents;
    for (int run = 0; run < kRuns; ++run) {
      long fetched = 0;
      headerFloors.push_back(benchsupport::secondsOf([&] { fetched = rawHeaderFetch(world, first, count, false); }));
      if (fetched != count) throw std::runtime_error("raw header fetch gave " + std::to_string(fetched));
      listedFloors.push_back(benchsupport::secondsOf([&] { fetched = rawHeaderFetch(world, first, count, true); }));

      auto inbox = world.folder(accounts[run], kInbox);
      if (storedMails(*inbox) != 0) throw std::runtime_error("the inbox was received before the bench");
      ImapProtocol protocol(*world.manager->getAccountById(accounts[run]));
      FirstMailClock clock;
      protocol.setCallback(&clock);
      inbox->setFetchStatus(1, &protocol);
      const auto start = std::chrono::steady_clock::now();
      if (protocol.FetchMsgList(inbox->id()) != 0) throw std::runtime_error("FetchMsgList");
      syncs.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      firstEvents.push_back(clock.secondsAfter(start));
      if (storedMails(*inbox) != static_cast<std::size_t>(count) || clock.mails != count) {
        throw std::runtime_error("stored " + std::to_string(storedMails(*inbox)) + ", reported " +
                                 std::to_string(clock.mails));
      }
    }

    // Resyncs of the first account, nothing changed on the server, each side on its own live
    // session with the inbox selected.
    std::vector<double> resyncs, listingFloors;
    {
      mailcore::AutoreleasePool pool;
      mailcore::IMAPSession* session = world.session(first);
      rawListing(*session);
      auto inbox = world.folder(accounts[0], kInbox);
      ImapProtocol protocol(*world.manager->getAccountById(accounts[0]));
      FirstMailClock clock;
      protocol.setCallback(&clock);
      if (protocol.FetchMsgList(inbox->id()) != 0) throw std::runtime_error("FetchMsgList (warm)");
      for (int run = 0; run < kRuns; ++run) {
        unsigned listed = 0;
        listingFloors.push_back(benchsupport::secondsOf([&] { listed = rawListing(*session); }));
        int result = -1;
        resyncs.push_back(benchsupport::secondsOf([&] { result = protocol.FetchMsgList(inbox->id()); }));
        if (result != 0 || listed != static_cast<unsigned>(count) || clock.mails != 0) {
          throw std::runtime_error("resync");
        }
      }
      session->disconnect();
    }

    std::printf("messages: %d of about %zu bytes, medians of %d\n", count, size, kRuns);
    benchsupport::printMedianRatio("first header sync", syncs, headerFloors, 1.5);
    std::printf("first header sync: %.0f mails/s, floor %.0f mails/s\n", count / benchsupport::medianOf(syncs),
                count / benchsupport::medianOf(headerFloors));
    std::printf("first header sync against the listing and header fetch it makes: ratio %.2f (floor %.3f s)\n",
                benchsupport::medianOf(syncs) / benchsupport::medianOf(listedFloors),
                benchsupport::medianOf(listedFloors));
    benchsupport::printMedianRatio("resync, nothing changed", resyncs, listingFloors, 3.0);
    std::printf("first new-mail event after %.3f s\n", benchsupport::medianOf(firstEvents));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench failed: %s\n", e.what());
    return 1;
  }
  std::fflush(stdout);
  std::_Exit(0);
}
