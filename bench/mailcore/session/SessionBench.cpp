// Timed driver: the sessions against raw libetpan loops doing the same work on the same local peers.
//  1. Header fetch of a 20,000-message folder from Dovecot (UID, FLAGS, size and the header fields, in
//     batches of 1000 uids): IMAPSession with its per-message callback vs a bare mailimap_uid_fetch loop.
//  2. A 10 MB message sent to the aiosmtpd sink (connect, EHLO, AUTH, MAIL, RCPT, DATA): SMTPSession vs
//     the bare mailsmtp calls.
// Each side runs several times alternately; the medians and their ratio are printed.

#include <libetpan/libetpan.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "mailcore/MCArray.h"
#include "mailcore/MCData.h"
#include "mailcore/MCIndexSet.h"
#include "mailcore/MCMessageHeader.h"
#include "mailcore/MCString.h"
#include "mailcore/session/MCIMAPSession.h"
#include "mailcore/session/MCSMTPSession.h"
#include "support/peers/DovecotPeer.h"
#include "support/peers/SmtpSinkPeer.h"

using namespace mailcore;

namespace {

const int kMessages = 20000;
const int kBatch = 1000;

// Times one call of `work` on the steady clock, so changes to the wall clock during a run cannot
// skew the seconds.
double seconds(const std::function<void()>& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Takes the vector by value, so sorting leaves the caller's list in run order; with the 5 runs
// used here, index 5 / 2 = 2 is the third of five, and for an even count it takes the upper of the
// two middle values.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// A ratio above 1 means the session side was slower than raw libetpan; the goal is only printed
// beside it, never checked.
void report(const char* what, const std::vector<double>& ours, const std::vector<double>& raw, double goal) {
  const double a = median(ours);
  const double b = median(raw);
  std::printf("%s: session %.3f s, raw libetpan %.3f s, ratio %.2f (goal <= %.1f)\n", what, a, b, a / b, goal);
}

// Counts messages whose header data came back; with parse set, reading the subject makes the
// header parse first, and a message with no subject returns before it is counted, so such a
// message shows up as a short count.
class Counter : public IMAPProgressCallback {
 public:
  explicit Counter(bool parse) : parse_(parse) {}
  void itemsProgress(IMAPSession*, unsigned int, unsigned int, IMAPMessage* message) override {
    if (parse_ && message->header()->subject() == nullptr) return;
    count += message->headerData() != nullptr ? 1 : 0;
  }
  // Read by sessionHeaderFetch once every batch has gone through the callback.
  long count = 0;

 private:
  bool parse_;
};

// parse: also read each header (subject, addresses, extra fields) in the callback, as the mail store does.
long sessionHeaderFetch(const testpeers::DovecotPeer& peer, bool parse) {
  // Releases the session and the strings built below when the function returns, after disconnect.
  AutoreleasePool pool;
  auto* session = autoreleased(new IMAPSession);
  session->setHostname(String::stringWithUTF8Characters(testpeers::DovecotPeer::host()));
  session->setPort(peer.imapPort());
  session->setUsername(String::stringWithUTF8Characters(testpeers::kAlice.name));
  session->setPassword(String::stringWithUTF8Characters(testpeers::kAlice.password));
  // Header names asked for in addition to the standard ones.
  Array* extra = Array::array();
  extra->addObject(MCSTR("X-IBC-SecMail"));
  extra->addObject(MCSTR("X-P-CUID"));
  Counter counter(parse);
  // first takes 1, 1001, ..., 19001: 20 batches of kBatch uids for kMessages = 20000.
  for (int first = 1; first <= kMessages; first += kBatch) {
    // A pool per batch frees each batch's messages before the next, so memory does not grow with
    // the folder.
    AutoreleasePool batchPool;
    ErrorCode error = ErrorNone;
    // RangeMake(first, kBatch - 1) covers uids first to first + kBatch - 1, for example 1 to 1000,
    // the same interval the raw loop asks for.
    session->fetchMessagesByUIDWithExtraHeaders(MCSTR("INBOX"), static_cast<IMAPMessagesRequestKind>(19),
                                                IndexSet::indexSetWithRange(RangeMake(first, kBatch - 1)), &counter,
                                                extra, &error);
    // The loop goes on after an error; the missing messages then show as a short count in
    // benchHeaderFetch.
    if (error != ErrorNone) std::fprintf(stderr, "session fetch failed: %d\n", error);
  }
  session->disconnect();
  return counter.count;
}

long rawHeaderFetch(const testpeers::DovecotPeer& peer) {
  mailimap* imap = mailimap_new(0, nullptr);
  long count = 0;
  // mailimap_socket_connect returns 1 or 2 on success, depending on whether the server greets as
  // already authenticated, so only values above 2 are failures.
  if (mailimap_socket_connect(imap, testpeers::DovecotPeer::host(), peer.imapPort()) > 2 ||
      mailimap_login(imap, testpeers::kAlice.name, testpeers::kAlice.password) != MAILIMAP_NO_ERROR ||
      mailimap_select(imap, "INBOX") != MAILIMAP_NO_ERROR) {
    // Set-up failure is only reported; the fetches below then fail and the count stays 0.
    std::fprintf(stderr, "raw IMAP set-up failed\n");
  }
  for (int first = 1; first <= kMessages; first += kBatch) {
    // The fetch type is built anew each batch because it is freed at the end of the batch; it asks
    // for UID, FLAGS, RFC822.SIZE and BODY.PEEK[HEADER], so the messages are not marked seen.
    struct mailimap_fetch_type* type = mailimap_fetch_type_new_fetch_att_list_empty();
    mailimap_fetch_type_new_fetch_att_list_add(type, mailimap_fetch_att_new_uid());
    mailimap_fetch_type_new_fetch_att_list_add(type, mailimap_fetch_att_new_flags());
    mailimap_fetch_type_new_fetch_att_list_add(type, mailimap_fetch_att_new_rfc822_size());
    mailimap_fetch_type_new_fetch_att_list_add(type,
                                               mailimap_fetch_att_new_body_peek_section(mailimap_section_new_header()));
    // Both ends of the interval are inclusive, matching the session's range.
    struct mailimap_set* set = mailimap_set_new_interval(first, first + kBatch - 1);
    clist* result = nullptr;
    if (mailimap_uid_fetch(imap, set, type, &result) == MAILIMAP_NO_ERROR) {
      // One list entry per FETCH response, so each message in the batch adds 1.
      count += clist_count(result);
      mailimap_fetch_list_free(result);
    }
    mailimap_set_free(set);
    mailimap_fetch_type_free(type);
  }
  mailimap_logout(imap);
  mailimap_free(imap);
  return count;
}

void benchHeaderFetch() {
  testpeers::DovecotPeer peer;
  peer.fillMaildir(testpeers::kAlice.name, "", kMessages, 3500);
  // Its result is not kept; it only warms the server before the timed rounds.
  rawHeaderFetch(peer);  // the first SELECT indexes the new files: keep it out of both timings
  std::vector<double> ours;
  std::vector<double> parsed;
  std::vector<double> raw;
  // Each round times the three sides in the same order, so every median comes from 5 alternating
  // samples.
  for (int run = 0; run < 5; ++run) {
    long a = 0;
    long b = 0;
    long c = 0;
    ours.push_back(seconds([&] { a = sessionHeaderFetch(peer, false); }));
    raw.push_back(seconds([&] { b = rawHeaderFetch(peer); }));
    parsed.push_back(seconds([&] { c = sessionHeaderFetch(peer, true); }));
    // A wrong count is printed but the timings are still kept.
    if (a != kMessages || b != kMessages || c != kMessages) {
      std::fprintf(stderr, "fetched %ld, %ld and %ld messages\n", a, b, c);
    }
  }
  report("header fetch of 20,000 messages", ours, raw, 1.2);
  report("header fetch of 20,000 messages, each header also parsed", parsed, raw, 1.2);
}

std::string bigMessage() {
  return testpeers::makeTestMessage("Ten megabytes", "alice@example.test", "bob@example.test", 10 * 1024 * 1024);
}

// Sends with a fresh connection and login each time, so connect, EHLO and AUTH are part of every
// timed send.
bool sessionSend(const testpeers::SmtpSinkPeer& sink, Data* message) {
  AutoreleasePool pool;
  auto* session = autoreleased(new SMTPSession);
  session->setHostname(String::stringWithUTF8Characters(testpeers::SmtpSinkPeer::host()));
  session->setPort(sink.port());
  session->setUsername(MCSTR("alice@example.test"));
  session->setPassword(MCSTR("secret1"));
  session->setAuthType(AuthTypeSASLPlain);
  ErrorCode error = ErrorNone;
  session->sendMessage(message, nullptr, &error);
  session->disconnect();
  return error == ErrorNone;
}

// The && chain stops at the first step that fails, leaving ok false; the steps after it are not
// tried.
bool rawSend(const testpeers::SmtpSinkPeer& sink, const std::string& message) {
  mailsmtp* smtp = mailsmtp_new(0, nullptr);
  bool ok = mailsmtp_socket_connect(smtp, testpeers::SmtpSinkPeer::host(), sink.port()) == MAILSMTP_NO_ERROR &&
            mailesmtp_ehlo(smtp) == MAILSMTP_NO_ERROR &&
            mailesmtp_auth_sasl(smtp, "PLAIN", "127.0.0.1", nullptr, nullptr, "alice@example.test",
                                "alice@example.test", "secret1", nullptr) == MAILSMTP_NO_ERROR &&
            mailsmtp_mail(smtp, "alice@example.test") == MAILSMTP_NO_ERROR &&
            mailsmtp_rcpt(smtp, "bob@example.test") == MAILSMTP_NO_ERROR && mailsmtp_data(smtp) == MAILSMTP_NO_ERROR &&
            mailsmtp_data_message(smtp, message.data(), message.size()) == MAILSMTP_NO_ERROR;
  // QUIT and the free run whether or not the send succeeded, so the connection never carries over
  // into the next run.
  mailsmtp_quit(smtp);
  mailsmtp_free(smtp);
  return ok;
}

void benchSmtpSend() {
  testpeers::SmtpSinkPeer sink;
  // Built once outside the runs, so making the 10 MB message is in no timing and both sides send
  // the same text.
  const std::string raw = bigMessage();
  // Keeps data alive for all five runs of both sides.
  AutoreleasePool pool;
  Data* data = Data::dataWithStdString(raw);
  std::vector<double> ours;
  std::vector<double> bare;
  for (int run = 0; run < 5; ++run) {
    bool a = false;
    bool b = false;
    ours.push_back(seconds([&] { a = sessionSend(sink, data); }));
    bare.push_back(seconds([&] { b = rawSend(sink, raw); }));
    if (!a || !b) std::fprintf(stderr, "a send failed (session %d, raw %d)\n", a, b);
  }
  report("10 MB SMTP send", ours, bare, 1.3);
}

}  // namespace

int main() {
  benchHeaderFetch();
  benchSmtpSend();
  return 0;
}
