// Message download and the server operations of the IMAP receiving protocol.

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <functional>
#include <future>
#include <system_error>
#include <utility>

#include "mailcore/MCArray.h"
#include "mailcore/MCData.h"
#include "mailcore/MCHashMap.h"
#include "mailcore/MCIndexSet.h"
#include "mailcore/MCMessageHeader.h"
#include "mailcore/MCMessageParser.h"
#include "mailcore/MCString.h"
#include "protocol/imap/ImapProtocol.h"
#include "protocol/imap/ImapText.h"

#include "protocol/CalendarHandover.h"
#include "runtime/FrontMessageQueue.h"
#include "runtime/Logger.h"
#include "store/AccountManager.h"
#include "store/CFolderManager.h"

using mailcore::ErrorCode;
using mailcore::IndexSet;
using mailcore::String;

namespace {

using imaptext::kHasBody;
// The flags the store keeps in step with the server; the others are the server's alone.
constexpr int kTrackedFlags = mailcore::MessageFlagSeen | mailcore::MessageFlagFlagged | mailcore::MessageFlagDraft;

using imaptext::str;
// Converts the store name with imapServerName and wraps the result as a mailcore string for the
// session calls.
String* serverName(const std::string& name) { return str(imapServerName(name)); }

// The set comes from indexSet(), so it lives in the current autorelease pool; every caller here
// keeps a pool open while the set is in use.
IndexSet* uidSet(const std::vector<std::uint32_t>& uids) {
  IndexSet* set = IndexSet::indexSet();
  for (std::uint32_t uid : uids) set->addIndex(uid);
  return set;
}

// The destination uids of a copy or move mapping, in the order the mapping lists them.
std::vector<std::uint32_t> mappedUids(mailcore::HashMap* mapping) {
  std::vector<std::uint32_t> uids;
  // A null mapping gives an empty vector, so callers see no new uids instead of failing.
  if (mapping == nullptr) return uids;
  mailcore::Array* values = mapping->allValues();
  // values is checked in the loop condition, so a null allValues also ends with no uids.
  for (unsigned i = 0; values != nullptr && i < values->count(); ++i) {
    uids.push_back(values->at<mailcore::Value>(i)->unsignedIntValue());
  }
  return uids;
}

std::string idsText(const MailRecord& record) {
  // The id part of every front event: account, folder and mail id joined by '|', e.g. 3|12|845.
  return std::to_string(record.account_id) + "|" + std::to_string(record.folder_id) + "|" + std::to_string(record.id);
}

}  // namespace

void ImapProtocol::pushMailEvent(const char* type, const MailRecord& record, bool full) {
  // A full event adds size, attachment, encryption and priority after the ids, e.g.
  // 3|12|845|20480|1|0|3; MsgError events carry the ids alone.
  std::string text = idsText(record);
  if (full) {
    text += "|" + std::to_string(record.size) + "|" + std::to_string(record.hasattach) + "|" +
            std::to_string(record.encrypted) + "|" + std::to_string(record.priority);
  }
  FrontMessageQueue::getInstance()->push(nullptr, type, text);
}

int ImapProtocol::FetchMsg(const std::string& folderName, std::uint32_t uid) {
  // FetchMsgs returns one result per uid it is given, so front() of a one-uid call always exists.
  return FetchMsgs(folderName, {uid}).front();
}

// Splits the sizes, in order, into consecutive runs of at most kGroupMails mails and kGroupBytes
// bytes, and returns each run's length. Example with a byte bound of 100 and sizes 40, 50, 30: 40
// and 50 fit (90), but 90 + 30 passes the bound, so the runs are 2 and 1. An empty input gives no
// runs, and a size of 0 adds only to the mail count.
std::vector<std::size_t> ImapProtocol::groupRuns(const std::vector<std::uint64_t>& sizes) {
  std::vector<std::size_t> runs;
  std::uint64_t bytes = 0;
  for (const std::uint64_t size : sizes) {
    // A mail larger than the bound goes alone.
    if (runs.empty() || runs.back() >= kGroupMails || bytes + size > kGroupBytes) {
      runs.push_back(0);
      bytes = 0;
    }
    ++runs.back();
    bytes += size;
  }
  return runs;
}

// Everything one run of uids carries from its fetch, through writeBodyRun, to commitBodyRun and
// tellUntold; it is handed from the loop's thread to the commit thread, and only one step works on
// it at a time.
struct ImapProtocol::RunStore {
  BodyFetch fetched;  // the bodies and their parsers, held until the run is told
  std::shared_ptr<CFolder> folder;
  std::vector<std::pair<mailcore::MessageParser*, std::string>> group;  // the mails stored
  std::vector<std::size_t> positions;  // of the group's mails in the run
  std::vector<std::size_t> missing;    // of the uids the answer lacks
  std::unique_ptr<CFolder::ReceivedGroup> written;
  std::vector<int> results;  // in the order of the run's uids
  // Per uid of the run: its "MsgDone" or "MsgError" was sent, or it needs none (its body was there
  // already, or its folder is gone).
  std::vector<bool> told;
};

// Downloads the bodies of the uids of one folder in runs and returns one result per input uid, in
// input order: 0 when stored or already present, otherwise an error code. A zero uid or an empty
// folder name is logged and keeps result 0 without being fetched.
std::vector<int> ImapProtocol::FetchMsgs(const std::string& folderName, const std::vector<std::uint32_t>& uids) {
  std::vector<int> results(uids.size(), 0);
  std::vector<std::uint32_t> wanted;
  std::vector<std::size_t> positions;
  std::vector<std::uint64_t> sizes;
  // The folder is looked up here only for the known sizes that shape the runs; writeBodyRun looks
  // it up again.
  const std::shared_ptr<CFolder> folder = folderName.empty() ? nullptr : findFolder(folderName);
  for (std::size_t i = 0; i < uids.size(); ++i) {
    if (uids[i] == 0 || folderName.empty()) {
      LOG_ERROR("FetchMsg error uid folderName=%s", folderName.c_str());
      continue;
    }
    const CFolder::MailPtr known = folder ? folder->getMailHandle(std::to_string(uids[i])) : nullptr;
    // A mail not known locally counts as size 0, and a negative stored size is clamped to 0 before
    // the unsigned cast.
    sizes.push_back(known ? static_cast<std::uint64_t>(std::max(0, known->getEmailInfo(false)->size)) : 0);
    wanted.push_back(uids[i]);
    // positions maps each wanted uid back to its index in uids, because skipped uids leave gaps.
    positions.push_back(i);
  }
  std::vector<std::vector<std::uint32_t>> runs;
  std::size_t first = 0;
  // The counts of groupRuns add up to wanted.size(), so the iterators built from first never pass
  // its end.
  for (const std::size_t count : groupRuns(sizes)) {
    runs.emplace_back(wanted.begin() + static_cast<std::ptrdiff_t>(first),
                      wanted.begin() + static_cast<std::ptrdiff_t>(first + count));
    first += count;
  }
  // A run is stored in two steps: its files are written and synced, then its rows are committed
  // (and each mail told). The next run's command goes out on the session while a run is stored, and
  // a run's files are written while the rows of the run before are committed; runs are committed in
  // order.
  std::future<BodyFetch> ahead;
  std::unique_ptr<RunStore> committingRun;
  std::size_t committingFirst = 0;
  std::future<void> committing;  // declared after the run it finishes: waited for before it goes
  // Waits for the committing run, copies its results into the caller's slots through positions,
  // and frees the run; get() would rethrow anything finishBodyRun let through.
  auto settle = [&] {
    if (!committingRun) return;
    if (committing.valid()) committing.get();
    for (std::size_t k = 0; k < committingRun->results.size(); ++k) {
      results[positions[committingFirst + k]] = committingRun->results[k];
    }
    committingRun.reset();
  };
  // first now marks where the current run starts within wanted, for settle's mapping.
  first = 0;
  for (std::size_t r = 0; r < runs.size(); ++r) {
    auto run = std::make_unique<RunStore>();
    run->results.assign(runs[r].size(), 0);
    run->told.assign(runs[r].size(), false);
    try {
      // The first run is fetched in line; each later run was started on a thread during the pass
      // before and is collected here, and get() rethrows what that fetch threw.
      run->fetched = ahead.valid() ? ahead.get() : fetchBodyRun(folderName, runs[r]);
    } catch (const std::exception& e) {
      // Without bodies the run fails as a failed command does: each mail is told.
      LOG_ERROR("fetch of %u bodies of folder %s threw: %s", static_cast<unsigned>(runs[r].size()), folderName.c_str(),
                e.what());
      run->fetched = BodyFetch();
      run->fetched.error = -1;
    }
    // The next run's command goes out now so the network wait overlaps this run's writing; a
    // future from std::async waits in its destructor, so runs and folderName outlive the task even
    // if the loop is left early.
    if (r + 1 < runs.size()) {
      try {
        ahead = std::async(std::launch::async, [this, &folderName, &runs, r] {
          return fetchBodyRun(folderName, runs[r + 1]);
        });
      } catch (const std::system_error& e) {
        LOG_WARN("the next bodies are fetched after these are stored: %s", e.what());
      }
    }
    try {
      // The files of this run are written and synced here while the previous run may still be
      // committing on its thread.
      writeBodyRun(folderName, runs[r], *run);
    } catch (const std::exception& e) {
      // The run's mails not written are told when it is finished.
      LOG_ERROR("store of %u bodies of folder %s threw: %s", static_cast<unsigned>(runs[r].size()), folderName.c_str(),
                e.what());
    }
    // Waiting only now lets this run's writing overlap the previous commit, while commits stay in
    // run order because at most one is in flight.
    settle();
    committingRun = std::move(run);
    // committingFirst is where this run begins in wanted, so settle can place its results.
    committingFirst = first;
    first += runs[r].size();
    RunStore* current = committingRun.get();
    // runs is not resized inside the loop, so this reference stays valid for the commit thread.
    const std::vector<std::uint32_t>& uidsOfRun = runs[r];
    try {
      committing = std::async(std::launch::async, [this, &folderName, &uidsOfRun, current] {
        finishBodyRun(folderName, uidsOfRun, *current);
      });
    } catch (const std::system_error& e) {
      LOG_WARN("these rows are committed before the next bodies are written: %s", e.what());
      // Committed in line, committing stays invalid and the next settle skips its wait.
      finishBodyRun(folderName, uidsOfRun, *current);
    }
  }
  // The last run's commit is collected before the results are returned.
  settle();
  return results;
}

// Moving hands over the retained map and leaves null in the source, so only one object ever
// releases it.
ImapProtocol::BodyFetch::BodyFetch(BodyFetch&& other) noexcept
    : bodies(std::exchange(other.bodies, nullptr)),
      parsed(std::move(other.parsed)),
      error(other.error),
      noSession(other.noSession) {}

ImapProtocol::BodyFetch& ImapProtocol::BodyFetch::operator=(BodyFetch&& other) noexcept {
  if (this != &other) {
    // The map held before is released before the other's is taken over.
    if (bodies != nullptr) bodies->release();
    bodies = std::exchange(other.bodies, nullptr);
    parsed = std::move(other.parsed);
    error = other.error;
    noSession = other.noSession;
  }
  return *this;
}

ImapProtocol::BodyFetch::~BodyFetch() {
  if (bodies != nullptr) bodies->release();
}

// Fetches the bodies of one run in one command, with up to two attempts: a failed session set-up
// moves straight to the next attempt, and a connection error on the first attempt renews the
// session first. Any other error ends the fetch at once with that code.
ImapProtocol::BodyFetch ImapProtocol::fetchBodyRun(const std::string& folderName,
                                                   const std::vector<std::uint32_t>& uids) {
  BodyFetch fetched;
  int lastSetup = 0;
  for (int attempt = 0; attempt < 2; ++attempt) {
    const int ready = initSession();
    if (ready != 0) {
      lastSetup = ready;
      continue;
    }
    ErrorCode error = mailcore::ErrorNone;
    {
      mailcore::AutoreleasePool pool;
      mailcore::HashMap* bodies = nullptr;
      // A throw from the fetch is logged once per uid and treated as an answer without bodies;
      // error keeps whatever the session set.
      try {
        bodies = m_session->fetchMessagesByUIDs(serverName(folderName), uidSet(uids), &error);
      } catch (const std::exception&) {
        for (const std::uint32_t uid : uids) LOG_FATAL("fetchMessageByUID Fatal!! uid:%d", static_cast<int>(uid));
        bodies = nullptr;
      }
      // Only a clean answer with a map is kept; anything else falls through to the logging and
      // error handling below.
      if (error == mailcore::ErrorNone && bodies != nullptr) {
        // Held past this thread's pool: the bodies may be stored on another thread.
        bodies->retain();
        fetched.bodies = bodies;
        // Parsing happens on the fetching thread, before the result is handed to the thread that
        // stores it.
        fetched.parsed = parseBodies(bodies, uids);
        return fetched;
      }
    }
    // One line per mail of the group, as for a mail fetched alone.
    const std::string response = getLastResponse();
    for (const std::uint32_t uid : uids) {
      LOG_ERROR("imap fetchmsg fail, code=%u, response=%s, email=%s, folderName=%s, uid=%u",
                static_cast<unsigned>(error), response.c_str(), m_email.c_str(), folderName.c_str(), uid);
    }
    // Only the first attempt renews the session; a connection error on the second ends the fetch
    // with that code.
    if (error == mailcore::ErrorConnection && attempt == 0) {
      updateSession();
      continue;
    }
    fetched.error = static_cast<int>(error);
    return fetched;
  }
  // Both attempts found no usable session: the download did not happen.
  fetched.noSession = true;
  fetched.error = lastSetup != 0 ? lastSetup : mailcore::ErrorConnection;
  return fetched;
}

std::vector<mailcore::Ref<mailcore::MessageParser>> ImapProtocol::parseBodies(mailcore::HashMap* bodies,
                                                                              const std::vector<std::uint32_t>& uids) {
  // One parser per uid, in the run's order, null where the answer lacks that uid; writeBodyRun
  // reads parsed[i] by the same index.
  std::vector<mailcore::Ref<mailcore::MessageParser>> parsed;
  parsed.reserve(uids.size());
  for (const std::uint32_t uid : uids) {
    // A pool per uid frees the temporary key value and lookup results at each step.
    mailcore::AutoreleasePool pool;
    auto* data = static_cast<mailcore::Data*>(bodies->objectForKey(mailcore::Value::valueWithUnsignedIntValue(uid)));
    // Each new parser is held by a Ref in the vector.
    parsed.emplace_back(data != nullptr ? new mailcore::MessageParser(data) : nullptr);
  }
  return parsed;
}

// Sorts each uid of the run: not in the answer (failed later by commitBodyRun), no local folder
// (nothing to tell), body already stored by uid or by X-P-CUID (no second event), or new; the new
// ones are written together as one group.
void ImapProtocol::writeBodyRun(const std::string& folderName, const std::vector<std::uint32_t>& uids, RunStore& run) {
  // Without bodies nothing is written; commitBodyRun handles every uid of such a run.
  if (run.fetched.bodies == nullptr) return;
  mailcore::AutoreleasePool pool;
  run.folder = findFolder(folderName);
  for (std::size_t i = 0; i < uids.size(); ++i) {
    mailcore::MessageParser* parser = run.fetched.parsed[i].get();
    if (parser == nullptr) {
      run.missing.push_back(i);
      continue;
    }
    if (!run.folder) {
      run.told[i] = true;  // no folder holds the mail any more: nobody to tell
      continue;
    }
    const std::string uidText = std::to_string(uids[i]);
    // A missing header or X-P-CUID value leaves cuid empty, so only the uid check applies.
    String* cuidValue = parser->header() != nullptr ? parser->header()->extraHeaderValueForName(MCSTR("X-P-CUID"))
                                                    : nullptr;
    const std::string cuid = cuidValue != nullptr ? cuidValue->UTF8Characters() : "";
    if ((!cuid.empty() && run.folder->hasCuidMailWithState(cuid, kHasBody)) ||
        run.folder->hasUidMailWithState(uidText, kHasBody)) {
      run.told[i] = true;  // the body is there already: no second "MsgDone"
      continue;
    }
    run.group.emplace_back(parser, uidText);
    run.positions.push_back(i);
  }
  // The group is written in group order; run.positions maps its k-th mail back to its index in the
  // run.
  if (!run.group.empty()) run.written = run.folder->writeReceivedGroup(run.group);
}

// Runs on the commit thread or in line; each step catches std::exception itself, so tellUntold
// still runs when the commit threw.
void ImapProtocol::finishBodyRun(const std::string& folderName, const std::vector<std::uint32_t>& uids,
                                 RunStore& run) {
  try {
    commitBodyRun(folderName, uids, run);
  } catch (const std::exception& e) {
    LOG_ERROR("commit of %u bodies of folder %s threw: %s", static_cast<unsigned>(uids.size()), folderName.c_str(),
              e.what());
  }
  // Whatever way the run ended, each of its mails is told once.
  try {
    tellUntold(folderName, uids, run);
  } catch (const std::exception& e) {
    LOG_ERROR("the mails of a failed run of folder %s were not all told: %s", folderName.c_str(), e.what());
  }
}

// Turns a run's fetch and written group into per-uid results and events, marking each mail told as
// it goes.
void ImapProtocol::commitBodyRun(const std::string& folderName, const std::vector<std::uint32_t>& uids,
                                 RunStore& run) {
  const BodyFetch& fetched = run.fetched;
  int* results = run.results.data();
  // A run without bodies fails every one of its uids here with the fetch's error code.
  if (fetched.bodies == nullptr) {
    for (std::size_t i = 0; i < uids.size(); ++i) {
      if (fetched.noSession || fetched.error == mailcore::ErrorNonExistantFolder) {
        // Not a failure of the mail (no connection, no such folder on the server): it does not
        // count towards the mail's pause, but the mail is told.
        results[i] = fetched.error;
        tellBodyFailed(findFolder(folderName).get(), uids[i]);
      } else {
        // Any other fetch error counts against each mail through failFetchedBody, which also tells
        // it.
        results[i] = failFetchedBody(folderName, uids[i], fetched.error);
      }
      run.told[i] = true;
    }
    return;
  }
  mailcore::AutoreleasePool pool;
  // Not in the answer: the server no longer has it, and the mail fails alone.
  for (const std::size_t i : run.missing) {
    // These uids fail with ErrorNone, so their result is 0 while the failure is still counted and
    // told.
    results[i] = failFetchedBody(folderName, uids[i], mailcore::ErrorNone);
    run.told[i] = true;
  }
  // Nothing written means no new mail in the run; every other uid was already marked told by
  // writeBodyRun.
  if (!run.written) return;
  const std::shared_ptr<CFolder>& folder = run.folder;
  const auto& group = run.group;
  std::vector<std::string> failures;
  // stored and storedByOther are indexed like group, and positions turns that index into the run's
  // index.
  const std::vector<CFolder::MailPtr> stored = folder->commitReceivedGroup(*run.written, &failures);
  for (std::size_t k = 0; k < group.size(); ++k) {
    const std::size_t i = run.positions[k];
    if (run.written->storedByOther[k]) {
      // Another store gave the mail its body meanwhile and told of it.
      run.told[i] = true;
      continue;
    }
    if (!stored[k]) {
      LOG_ERROR("save mail fail.");
      results[i] = -1;
      // Not stored (its file or row failed, or it was deleted here meanwhile): the mail stays
      // without its body, and the next receive of the folder queues it again.
      tellBodyFailed(folder.get(), uids[i]);
      run.told[i] = true;
      continue;
    }
    // MsgDone is sent before the calendar hand-over, so a failure there cannot change the mail's
    // result or its event.
    const auto record = stored[k]->getEmailInfo(false);
    pushMailEvent("MsgDone", *record, true);
    run.told[i] = true;
    mailcore::MessageParser* parser = group[k].first;
    if (parser == nullptr) continue;
    try {
      text_calendar_proc("imap", parser, parser->header(), *record, m_email, folder->folderInfo().flag);
    } catch (const std::exception& e) {
      // The mail is stored and told; its calendar content alone is lost.
      LOG_ERROR("calendar hand-over of mail %d failed: %s", record->id, e.what());
    }
  }
}

// Sends the single event each mail of the run has not yet had. A mail this run committed that now
// holds a live body counts as done (result 0, MsgDone); any other gets result -1 unless it already
// had an error code, and a MsgError when its current handle still lacks a body or is deleted.
void ImapProtocol::tellUntold(const std::string& folderName, const std::vector<std::uint32_t>& uids, RunStore& run) {
  std::shared_ptr<CFolder> folder;
  for (std::size_t i = 0; i < uids.size(); ++i) {
    if (run.told[i]) continue;
    run.told[i] = true;
    // The folder is looked up once, only when some mail is still untold.
    if (!folder) folder = findFolder(folderName);
    // Committed by this run before it broke off: it is stored whole.
    CFolder::MailPtr ours;
    const auto k = std::find(run.positions.begin(), run.positions.end(), i);
    // The bound on stored covers a commit that broke off before filling it, and storedByOther
    // leaves out mails another store delivered.
    if (run.written && k != run.positions.end()) {
      const auto at = static_cast<std::size_t>(k - run.positions.begin());
      if (at < run.written->stored.size() && !run.written->storedByOther[at]) ours = run.written->stored[at];
    }
    if (ours && ours->state() >= kHasBody && ours->state() != kMailDeleted) {
      run.results[i] = 0;
      pushMailEvent("MsgDone", *ours->getEmailInfo(false), true);
      continue;
    }
    if (run.results[i] == 0) run.results[i] = -1;
    const CFolder::MailPtr mail = folder ? folder->getMailHandle(std::to_string(uids[i])) : nullptr;
    // A mail that another store gave its body meanwhile was told by that store.
    if (mail && (mail->state() < kHasBody || mail->state() == kMailDeleted)) {
      pushMailEvent("MsgError", *mail->getEmailInfo(false), false);
    }
  }
}

void ImapProtocol::tellBodyFailed(CFolder* folder, std::uint32_t uid) {
  // A null folder or an unknown uid sends nothing.
  if (folder == nullptr) return;
  if (const CFolder::MailPtr mail = folder->getMailHandle(std::to_string(uid))) {
    pushMailEvent("MsgError", *mail->getEmailInfo(false), false);
  }
}

// Counts a failure against the mail by uid and tells it, then returns the error unchanged so the
// caller can use it as the result; without a local folder it only returns the error.
int ImapProtocol::failFetchedBody(const std::string& folderName, std::uint32_t uid, int error) {
  if (const std::shared_ptr<CFolder> folder = findFolder(folderName)) {
    folder->countFetchFailure(std::to_string(uid), error);
    tellBodyFailed(folder.get(), uid);
  }
  return error;
}

// Always reads from INBOX and ignores number; uid is parsed with strtoul, so a non-numeric uid
// becomes 0. It does not set up the session and fails with ErrorConnection when there is none; a
// failed store is logged and still returns 0.
int ImapProtocol::FetchMsg(int /*number*/, const std::string& uid) {
  mailcore::AutoreleasePool pool;
  if (!m_session) return mailcore::ErrorConnection;
  ErrorCode error = mailcore::ErrorNone;
  const auto number = static_cast<std::uint32_t>(std::strtoul(uid.c_str(), nullptr, 10));
  mailcore::Data* data = m_session->fetchMessageByUID(MCSTR("INBOX"), number, nullptr, &error);
  if (error != mailcore::ErrorNone) return error;
  if (data == nullptr) return 0;
  const std::shared_ptr<CFolder> inbox = findFolder(std::string("INBOX"));
  if (!inbox || !inbox->storeReceivedMail(data, uid)) LOG_ERROR("save mail fail.");
  return 0;
}

// Sets up the session and on failure also reports the code through sendErrorMessage, which the
// per-mail operations here do not do.
int ImapProtocol::setupFolderOperation() {
  const int result = initSession();
  if (result != 0) {
    const unsigned code = static_cast<unsigned>(result);
    sendErrorMessage(&code);
  }
  return result;
}

// Uploads a locally stored mail to its folder on the server. A missing folder, mail or mail data,
// or a deleted mail, returns -1 before any command. With lookFirst and a client id, a search by
// X-P-CUID turns a repeated upload into a no-op returning 0, so a retried task does not put a
// second copy on the server.
int ImapProtocol::Append(int folderId, int mailId, bool lookFirst) {
  mailcore::AutoreleasePool pool;
  const std::shared_ptr<CFolder> folder = findFolder(folderId);
  if (!folder) return -1;
  const CFolder::MailPtr mail = folder->getMailById(static_cast<unsigned>(mailId));
  if (!mail || mail->getEmailInfo(false)->done == kMailDeleted) return -1;
  mailcore::Data* data = mail->getMailData();
  if (data == nullptr) return -1;
  // A failed set-up (an enhanced authentication refused included) ends the append.
  const int ready = initSession();
  if (ready != 0) return ready;
  const FolderRecord info = folder->folderInfo();
  const std::string cuid = mail->getEmailInfo(false)->cuid;
  if (lookFirst && !cuid.empty()) {
    ErrorCode searchError = mailcore::ErrorNone;
    mailcore::IndexSet* there = m_session->uidSearchHeader(serverName(info.folder_name), MCSTR("X-P-CUID"),
                                                           mailcore::String::stringWithStdString(cuid), &searchError);
    // A failed search ends the append with its code instead of risking a duplicate.
    if (searchError != mailcore::ErrorNone) return searchError;
    if (there != nullptr && there->count() != 0) {
      LOG_INFO("mail %d (X-P-CUID %s) is already in folder %d on the server: not appended again", mailId, cuid.c_str(),
               folderId);
      return 0;
    }
  }
  const auto flags = static_cast<mailcore::MessageFlag>(
      info.flag == kFolderDrafts ? (mailcore::MessageFlagSeen | mailcore::MessageFlagDraft) : mailcore::MessageFlagSeen);
  ErrorCode error = mailcore::ErrorNone;
  std::uint32_t created = 0;
  // created receives the server's new uid when the server reports one, and stays 0 otherwise.
  m_session->appendMessage(serverName(info.folder_name), data, flags, nullptr, &created, &error);
  if (error != mailcore::ErrorNone) {
    LOG_ERROR("imap Append error, folderId=%u, emailId=%u, response=%s", static_cast<unsigned>(folderId),
              static_cast<unsigned>(mailId), getLastResponse().c_str());
    return error;
  }
  return adoptAppended(*folder, mailId, created);
}

int ImapProtocol::adoptAppended(CFolder& folder, int mailId, std::uint32_t created) {
  if (created == 0) return 0;  // no APPENDUID: the folder's next receive pairs them by client id
  // The mail is read again after the upload because it may have been removed while the command
  // ran.
  const CFolder::MailPtr kept = folder.getMailById(static_cast<unsigned>(mailId));
  if (!kept || kept->getEmailInfo(false)->done == kMailDeleted) {
    // Removed here while it was uploaded (a draft sent at once): its new server copy goes too, or
    // the folder's next receive would bring it back.
    LOG_INFO("mail %d left folder %d during its upload: server copy %u deleted", mailId, folder.id(), created);
    return DeleteEx(folder.folderInfo().folder_name, {created});
  }
  // The server uid at once, so that removing the mail before the folder's next receive also
  // reaches the server.
  folder.updateMailHandle(kept->getEmailInfo(false)->uid, std::to_string(created));
  return 0;
}

// Copies or moves uids between server folders in one command; only the destination must be known
// locally. On success the destination uids are appended to newUids, which is never cleared and
// gets no entries when the server gives no mapping.
int ImapProtocol::transferMsgs(const std::string& source, const std::string& destination,
                               const std::vector<std::uint32_t>& uids, std::vector<std::uint32_t>* newUids, bool move) {
  mailcore::AutoreleasePool pool;
  if (!findFolder(destination)) return -1;
  const int ready = initSession();
  if (ready != 0) return ready;
  ErrorCode error = mailcore::ErrorNone;
  mailcore::HashMap* mapping = nullptr;
  if (move) {
    // The session copies, flags and expunges those uids itself where MOVE is not offered; a move
    // that succeeded is never done a second time by hand.
    m_session->moveMessages(serverName(source), uidSet(uids), serverName(destination), &mapping, &error);
  } else {
    m_session->copyMessages(serverName(source), uidSet(uids), serverName(destination), &mapping, &error);
  }
  if (error != mailcore::ErrorNone) {
    LOG_ERROR("imap %s error, code=%u, response=%s, from %s to %s", move ? "move" : "copy",
              static_cast<unsigned>(error), getLastResponse().c_str(), source.c_str(), destination.c_str());
    return error;
  }
  if (newUids != nullptr) {
    for (std::uint32_t uid : mappedUids(mapping)) newUids->push_back(uid);
  }
  return 0;
}

int ImapProtocol::CopyMsgs(const std::string& source, const std::string& destination,
                           const std::vector<std::uint32_t>& uids, std::vector<std::uint32_t>* newUids) {
  return transferMsgs(source, destination, uids, newUids, false);
}

int ImapProtocol::MoveMsgs(const std::string& source, const std::string& destination,
                           const std::vector<std::uint32_t>& uids, std::vector<std::uint32_t>* newUids) {
  return transferMsgs(source, destination, uids, newUids, true);
}

int ImapProtocol::transferMsg(const std::string& source, const std::string& destination, std::uint32_t uid,
                              std::int64_t* newUid, bool move) {
  std::vector<std::uint32_t> created;
  const int result = transferMsgs(source, destination, {uid}, &created, move);
  // newUid is written only on success with at least one mapped uid; otherwise it keeps its value.
  if (result == 0 && !created.empty() && newUid != nullptr) *newUid = created.front();
  return result;
}

int ImapProtocol::CopyMsg(const std::string& source, const std::string& destination, std::uint32_t uid,
                          std::int64_t* newUid) {
  return transferMsg(source, destination, uid, newUid, false);
}

int ImapProtocol::MoveMsg(const std::string& source, const std::string& destination, std::uint32_t uid,
                          std::int64_t* newUid) {
  return transferMsg(source, destination, uid, newUid, true);
}

// Brings the tracked flags on the server in line with flags in at most two commands: requested
// tracked bits and a requested Deleted are added, and tracked bits missing from flags are removed.
// Example: flags = Seen adds Seen and removes Flagged and Draft. Untracked server flags are never
// touched, Deleted is never removed, and the removal is skipped when the addition failed.
int ImapProtocol::storeBits(const std::string& folderName, IndexSet* uids, int flags) {
  ErrorCode error = mailcore::ErrorNone;
  const int add = flags & (kTrackedFlags | mailcore::MessageFlagDeleted);
  const int remove = kTrackedFlags & ~flags;
  if (add != 0) {
    m_session->storeFlagsByUID(serverName(folderName), uids, mailcore::IMAPStoreFlagsRequestKindAdd,
                               static_cast<mailcore::MessageFlag>(add), &error);
  }
  if (error == mailcore::ErrorNone && remove != 0) {
    m_session->storeFlagsByUID(serverName(folderName), uids, mailcore::IMAPStoreFlagsRequestKindRemove,
                               static_cast<mailcore::MessageFlag>(remove), &error);
  }
  return error;
}

int ImapProtocol::StoreFlagEx(const std::string& folderName, const std::vector<std::uint32_t>& uids, int flags) {
  mailcore::AutoreleasePool pool;
  // An unknown local folder returns -1 before any session set-up.
  if (!findFolder(folderName)) return -1;
  const int ready = initSession();
  if (ready != 0) return ready;
  const int result = storeBits(folderName, uidSet(uids), flags);
  LOG_INFO("store flag result %u, flags %d", static_cast<unsigned>(result), flags);
  return result;
}

int ImapProtocol::StoreFlag(const std::string& folderName, std::uint32_t uid, int flags) {
  return StoreFlagEx(folderName, {uid}, flags);
}

// op 0 adds flag and any other value removes it; unlike storeBits, flag goes out exactly as given,
// untracked bits included.
int ImapProtocol::StoreFlag(const std::string& folderName, std::uint32_t uid, int op, int flag) {
  mailcore::AutoreleasePool pool;
  if (!findFolder(folderName)) return -1;
  const int ready = initSession();
  if (ready != 0) return ready;
  ErrorCode error = mailcore::ErrorNone;
  m_session->storeFlagsByUID(serverName(folderName), IndexSet::indexSetWithIndex(uid),
                             op == 0 ? mailcore::IMAPStoreFlagsRequestKindAdd : mailcore::IMAPStoreFlagsRequestKindRemove,
                             static_cast<mailcore::MessageFlag>(flag), &error);
  LOG_INFO("store flag result %u, flags %d", static_cast<unsigned>(error), flag);
  return error;
}

int ImapProtocol::RemoveFlag(const std::string& folderName, std::uint32_t uid, int flags) {
  mailcore::AutoreleasePool pool;
  if (!findFolder(folderName)) return -1;
  const int ready = initSession();
  if (ready != 0) return ready;
  ErrorCode error = mailcore::ErrorNone;
  m_session->storeFlagsByUID(serverName(folderName), IndexSet::indexSetWithIndex(uid),
                             mailcore::IMAPStoreFlagsRequestKindRemove, mailcore::MessageFlagFlagged, &error);
  LOG_INFO("remove flag result %u, flags %d", static_cast<unsigned>(error), flags);
  return error;
}

// Expunges every message marked \Deleted in the folder, other clients' included; DeleteEx limits
// this to its own uids through expungeUids.
int ImapProtocol::Expunge(const std::string& folderName) {
  mailcore::AutoreleasePool pool;
  if (!findFolder(folderName)) return -1;
  const int ready = initSession();
  if (ready != 0) return ready;
  ErrorCode error = mailcore::ErrorNone;
  m_session->expunge(serverName(folderName), &error);
  return error;
}

// Uses the session as it is; each caller here has already set it up.
int ImapProtocol::expungeUids(const std::string& folderName, IndexSet* uids) {
  ErrorCode error = mailcore::ErrorNone;
  m_session->expungeUIDs(serverName(folderName), uids, &error);
  if (error != mailcore::ErrorNone) {
    LOG_ERROR("imap Expunge error, code=%u, folder=%s", static_cast<unsigned>(error), folderName.c_str());
  }
  return error;
}

int ImapProtocol::DeleteEx(const std::string& folderName, const std::vector<std::uint32_t>& uids) {
  // An empty list logs and returns 0 without any command.
  if (uids.empty()) {
    LOG_ERROR("imap Delete error uid = 0");
    return 0;
  }
  mailcore::AutoreleasePool pool;
  if (!findFolder(folderName)) return -1;
  const int ready = initSession();
  if (ready != 0) return ready;
  IndexSet* set = uidSet(uids);
  ErrorCode error = mailcore::ErrorNone;
  m_session->storeFlagsByUID(serverName(folderName), set, mailcore::IMAPStoreFlagsRequestKindAdd,
                             mailcore::MessageFlagDeleted, &error);
  // A failed \Deleted store returns before the expunge, so nothing is removed.
  if (error != mailcore::ErrorNone) {
    LOG_ERROR("imap store flag delete error, code=%u, response=%s, folder=%s, uid=%u", static_cast<unsigned>(error),
              getLastResponse().c_str(), folderName.c_str(), uids.front());
    return error;
  }
  // Only these uids go: another client's \Deleted messages stay where the server offers UIDPLUS.
  return expungeUids(folderName, set);
}

int ImapProtocol::Delete(const std::string& folderName, std::uint32_t uid) {
  // Uid 0 logs and returns 0 without any command.
  if (uid == 0) {
    LOG_ERROR("imap Delete error uid = 0");
    return 0;
  }
  return DeleteEx(folderName, {uid});
}

// The shared frame of the folder commands: a pool, a set-up that reports its failure, the request,
// and a log line when it fails; the result is the set-up code or the session's error.
int ImapProtocol::folderOperation(const char* what, const std::function<void(ErrorCode*)>& request) {
  mailcore::AutoreleasePool pool;
  const int ready = setupFolderOperation();
  if (ready != 0) return ready;
  ErrorCode error = mailcore::ErrorNone;
  request(&error);
  if (error != mailcore::ErrorNone) {
    LOG_ERROR("%s error code:%u last response: %s", what, static_cast<unsigned>(error), getLastResponse().c_str());
  }
  return error;
}

int ImapProtocol::CreateFolder(const std::string& name) {
  // The lambda captures by reference and runs before folderOperation returns, so name stays valid.
  return folderOperation("CreateFolder", [&](ErrorCode* error) { m_session->createFolder(serverName(name), error); });
}

int ImapProtocol::RenameFolder(const std::string& name, const std::string& newName) {
  return folderOperation("RenameFolder", [&](ErrorCode* error) {
    m_session->renameFolder(serverName(name), serverName(newName), error);
  });
}

int ImapProtocol::DeleteFolder(const std::string& name) {
  return folderOperation("DeleteFolder", [&](ErrorCode* error) { m_session->deleteFolder(serverName(name), error); });
}

// Replaces the flags of every message, uid 1 to the maximum, with \Deleted alone (a Set store),
// then expunges the whole folder; a failed store skips the expunge.
int ImapProtocol::ClearFolder(const std::string& name) {
  mailcore::AutoreleasePool pool;
  const int ready = setupFolderOperation();
  if (ready != 0) return ready;
  ErrorCode error = mailcore::ErrorNone;
  m_session->storeFlagsByUID(serverName(name), IndexSet::indexSetWithRange(mailcore::RangeMake(1, UINT64_MAX)),
                             mailcore::IMAPStoreFlagsRequestKindSet, mailcore::MessageFlagDeleted, &error);
  if (error != mailcore::ErrorNone) return error;
  m_session->expunge(serverName(name), &error);
  return error;
}

// Returns 1 when STATUS succeeds, 0 when the server reports no such folder, and a negative value
// for any other failure: a positive set-up code is negated, a negative one kept, and a session
// error always negated. Example: a set-up result of 5 returns -5.
int ImapProtocol::FolderExists(const std::string& name) {
  mailcore::AutoreleasePool pool;
  const int ready = setupFolderOperation();
  if (ready != 0) return ready < 0 ? ready : -ready;
  ErrorCode error = mailcore::ErrorNone;
  m_session->folderStatus(serverName(name), &error);
  if (error == mailcore::ErrorNone) return 1;
  if (error == mailcore::ErrorNonExistantFolder) return 0;
  LOG_WARN("STATUS %s failed, code:%u last response: %s", name.c_str(), static_cast<unsigned>(error),
           getLastResponse().c_str());
  return -static_cast<int>(error);
}
