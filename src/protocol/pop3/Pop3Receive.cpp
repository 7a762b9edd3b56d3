// The POP3 receive (listing, downloads, storing, the second pass), the subject progress and the
// deletion on the server.

#include <strings.h>

#include <chrono>
#include <exception>
#include <map>
#include <thread>

#include "database/DBManager.h"
#include "mailcore/MCArray.h"
#include "mailcore/MCData.h"
#include "mailcore/MCMessageParser.h"
#include "mailcore/MCString.h"
#include "mailcore/session/MCSessionObjects.h"
#include "protocol/CalendarHandover.h"
#include "protocol/pop3/Pop3Protocol.h"
#include "runtime/AbstractCallback.h"
#include "runtime/Logger.h"
#include "store/AccountManager.h"
#include "store/CFolder.h"
#include "store/CFolderManager.h"

using mailcore::ErrorCode;

namespace {

// deleteMessages calls initSession up to this many times, stopping at the first call that returns
// 0.
constexpr int kDeleteSetupTries = 3;

// Lowers main.db's synchronous level for a large receive and restores it however the receive ends.
class SynchronousLevelGuard {
 public:
  // The guard acts only when lower is true and a DBManager is given. If lowering to level 1
  // throws, m_db is cleared, so the destructor does not restore a level that was never changed.
  SynchronousLevelGuard(DBManager* db, bool lower) : m_db(lower ? db : nullptr) {
    if (m_db == nullptr) return;
    try {
      m_db->SetSynchronousLevel(1);
    } catch (const std::exception& e) {
      LOG_ERROR("SetSynchronousLevel(1) failed: %s", e.what());
      m_db = nullptr;
    }
  }
  // Restoring in the destructor returns main.db to level 2 even when the first pass returns early
  // or throws.
  ~SynchronousLevelGuard() { restore(); }
  SynchronousLevelGuard(const SynchronousLevelGuard&) = delete;
  SynchronousLevelGuard& operator=(const SynchronousLevelGuard&) = delete;

  // m_db is cleared before the call, so a second restore (an explicit one, then the destructor's)
  // does nothing. A throw while restoring is only logged, because this also runs from the
  // destructor.
  void restore() {
    if (m_db == nullptr) return;
    DBManager* db = m_db;
    m_db = nullptr;
    try {
      db->SetSynchronousLevel(2);
    } catch (const std::exception& e) {
      LOG_ERROR("SetSynchronousLevel(2) failed: %s", e.what());
    }
  }

 private:
  DBManager* m_db;
};

// Elapsed time as a double in seconds, for the timing lines of the receive log.
double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Only the prefix's length is compared, case-insensitively. A text shorter than the prefix fails
// at its terminator, so "Subj" does not match "Subject:".
bool startsWithNoCase(const std::string& text, const char* prefix) {
  return ::strncasecmp(text.c_str(), prefix, std::char_traits<char>::length(prefix)) == 0;
}

}  // namespace

// ---- subject progress ----

void POPProgressCallback::bodyProgress(mailcore::POPSession* session, unsigned int /*current*/,
                                       unsigned int /*maximum*/) {
  // Each progress call treats the session's last response as the next line of the message. After
  // m_done nothing more is parsed, but the yield still happens on every call.
  if (!m_done && session != nullptr) {
    mailcore::String* line = session->getLastResponse();
    takeLine(line != nullptr ? line->UTF8Characters() : "");
  }
  std::this_thread::yield();
}

// Before a Subject line this scans header lines. After one it collects folded continuations, and
// the first line that does not fold ends the subject. Example: "Subject: Hello", then "\tworld",
// then "From: x" reports "Hello\tworld" when "From: x" arrives.
void POPProgressCallback::takeLine(const std::string& line) {
  if (m_done) return;
  if (m_collecting) {
    if (!line.empty() && (line[0] == '\t' || line[0] == ' ')) {
      m_subject += line;  // a folded header line: unfolding drops only the line break
      return;
    }
    // The line that ends the subject is not looked at itself; reportSubject sets m_done, so no
    // later line is either.
    reportSubject();
    return;
  }
  // Only header lines count: a "Subject:" in the body (a quoted mail) is not this message's.
  if (line.empty()) {
    // A blank line ends the header, so a message without a Subject line reports nothing.
    m_done = true;
    return;
  }
  if (startsWithNoCase(line, "Subject:")) {
    // 8 is the length of "Subject:". Spaces and tabs after it are skipped, so "Subject:  Re: x"
    // gives "Re: x".
    std::size_t start = 8;
    while (start < line.size() && (line[start] == ' ' || line[start] == '\t')) ++start;
    m_subject = line.substr(start);
    m_collecting = true;
  }
}

// m_done is set first, so the subject is handled at most once per callback, even when there is no
// receiver. If MIME decoding yields null, the raw collected text is sent.
void POPProgressCallback::reportSubject() {
  m_done = true;
  m_collecting = false;
  if (m_receiver == nullptr) return;
  mailcore::AutoreleasePool pool;
  mailcore::String* decoded = mailcore::String::stringByDecodingMIMEHeaderValue(m_subject.c_str());
  ProgressEvent event(kProgressText, 0, 100);
  event.text = decoded != nullptr ? decoded->UTF8Characters() : m_subject;
  m_receiver->notify(event);
}

// ---- listing ----

int Pop3Protocol::getTaskList(std::vector<Pop3MsgInfo>& list) {
  // The list is cleared first, so every early return leaves it empty.
  list.clear();
  const int ready = initSession();
  if (ready != 0) return ready;
  // A cancel returns 0 with an empty list, which the caller handles like a receive with nothing
  // new.
  if (m_cancel) return 0;
  mailcore::AutoreleasePool pool;
  ErrorCode error = mailcore::ErrorNone;
  mailcore::Array* messages = m_session->fetchMessages(&error);
  // A library error is returned unchanged. A null array without an error becomes
  // ErrorFetchMessageList.
  if (error != mailcore::ErrorNone) return error;
  if (messages == nullptr) return mailcore::ErrorFetchMessageList;

  // Maps each UIDL to its server message number for the inbox. Messages without a uid are left
  // out, and for a duplicate uid the later message's number wins.
  std::map<std::string, std::uint32_t> serverUids;
  for (unsigned i = 0; i < messages->count(); ++i) {
    auto* info = messages->at<mailcore::POPMessageInfo>(i);
    if (info->uid() != nullptr) serverUids[info->uid()->UTF8Characters()] = info->index();
  }
  if (const std::shared_ptr<CFolder> folder = inbox()) folder->setServerUids(serverUids);

  CFolderManager* manager = folderManager();
  // Which uids are held is known only once every folder's index has loaded (a store opened a moment
  // ago loads them in the background); listing earlier would fetch held mail again as new.
  if (manager != nullptr) {
    for (const CFolderManager::FolderPtr& folder : manager->folders()) folder->waitFolderInit();
  }
  // Counts every message examined from the end, including held ones and those without a uid.
  unsigned looked = 0;
  // Walks the server's list from its end backwards, so the task list is in reverse server order.
  for (unsigned i = messages->count(); i-- > 0;) {
    // A value of -1 takes nothing. A positive n caps how many messages are examined; for example,
    // n = 2 with 5 messages looks only at the last two. Zero or any other negative value means no
    // cap.
    if (m_maxFetchNum == -1 || (m_maxFetchNum > 0 && ++looked > static_cast<unsigned>(m_maxFetchNum))) break;
    auto* info = messages->at<mailcore::POPMessageInfo>(i);
    // A message without a UIDL cannot be told apart from the next one at that number: not taken.
    if (info->uid() == nullptr) continue;
    const std::string uid = info->uid()->UTF8Characters();
    // A uid already held in the state m_fetchSet is not downloaded again.
    if (manager != nullptr && manager->hasUidMailWithState(uid, m_fetchSet)) continue;
    list.push_back(Pop3MsgInfo{static_cast<int>(info->index()), uid});
  }
  return 0;
}

// ---- download and store ----

int Pop3Protocol::fetchBody(int number, mailcore::Data** data) {
  *data = nullptr;
  const int ready = initSession();
  if (ready != 0) return ready;
  // A cancel returns 0 with *data left null; callers treat that as nothing to store.
  if (m_cancel) return 0;
  ErrorCode error = mailcore::ErrorNone;
  mailcore::Data* message = nullptr;
  {
    // The callback lives only for this one fetch, so each message's subject is parsed from a fresh
    // state.
    POPProgressCallback progress(callback());
    message = m_session->fetchMessage(static_cast<unsigned>(number), &progress, &error);
  }
  // Success needs both no error and a non-null message.
  if (error == mailcore::ErrorNone && message != nullptr) {
    if (callback() != nullptr) {
      const int length = static_cast<int>(message->length());
      // A final transfer event with the length as both current and total marks the message as
      // complete.
      callback()->notify(ProgressEvent(kProgressTransfer, length, length));
    }
    *data = message;
    return 0;
  }
  const std::string response = getLastResponse();
  LOG_ERROR("fetchMessage error：ErrorCode=%u , response=%s, email=%s", static_cast<unsigned>(error),
            response.c_str(), m_email.c_str());
  // A null message without an error is counted as ErrorFetch.
  if (error == mailcore::ErrorNone) error = mailcore::ErrorFetch;
  // Connection errors send no failed event here: the first pass of runPass collects them for a
  // retry instead.
  if (error != mailcore::ErrorConnection && callback() != nullptr) {
    ProgressEvent event(kProgressFailed1, 0, 100);
    event.text = response;
    callback()->notify(event);
  }
  return error;
}

// With no inbox, the failure text stays empty, so no store event is sent and only -1 is returned.
// In the retry pass that -1 counts as still failed.
int Pop3Protocol::storeMessage(mailcore::Data* data, const std::string& uid) {
  const std::shared_ptr<CFolder> folder = inbox();
  std::string failure;
  const CFolder::MailPtr mail = folder ? folder->storeReceivedMail(data, uid, &failure) : nullptr;
  if (!mail) {
    LOG_ERROR("save mail fail.");
    reportStoreFailure(failure);
    return -1;
  }
  announceStored(*folder, *mail, data);
  return 0;
}

void Pop3Protocol::reportStoreFailure(const std::string& failure) {
  // An empty failure text neither sends an event nor sets m_storeFailed, so the receive can still
  // end with 0.
  if (failure.empty()) return;
  // One event per receive: the next receive downloads the mail again and tells again.
  if (m_storeFailed.exchange(true)) return;
  if (callback() != nullptr) callback()->notify(income_shared::storeFailedEvent(failure));
}

void Pop3Protocol::announceStored(CFolder& folder, CMail& mail, mailcore::Data* data) {
  const CMail::Record stored = mail.getEmailInfo(false);
  // The event points at this local copy, which is valid only while notify runs.
  MailRecord record = *stored;
  if (callback() != nullptr) {
    ProgressEvent event(kProgressItem, 0, 0);
    event.mail = &record;
    callback()->notify(event);
  }
  // The message is parsed again only for a calendar that can take it.
  if (!calendar_handover::calendarMail()) return;
  mailcore::AutoreleasePool pool;
  mailcore::MessageParser* parser = mailcore::MessageParser::messageParserWithData(data);
  if (parser != nullptr) {
    // The calendar code gets the parsed header, the stored record and the folder's flag.
    text_calendar_proc("pop3", parser, parser->header(), record, m_email, folder.folderInfo().flag);
  }
}

int Pop3Protocol::downloadMessage(int number, mailcore::Data** data) {
  *data = nullptr;
  const int ready = initSession();
  if (ready != 0) return ready;
  // A cancel before the download calls checkCancel and returns 0 with no data.
  if (m_cancel) {
    checkCancel();
    return 0;
  }
  const int result = fetchBody(number, data);
  // A cancel that came during the download leaves the message for the next receive.
  if (result == 0 && m_cancel) *data = nullptr;
  return result;
}

// One autorelease pool spans both the download and the store of a single message.
int Pop3Protocol::FetchMsg(int number, const std::string& uid) {
  mailcore::AutoreleasePool pool;
  mailcore::Data* data = nullptr;
  const int result = downloadMessage(number, &data);
  if (result != 0 || data == nullptr) return result;
  return storeMessage(data, uid);
}

void Pop3Protocol::StoreBatch::add(const Pop3MsgInfo& entry, mailcore::Data* data) {
  // The batch has to keep the data after downloadInto's autorelease pool has ended, because the
  // batch may be stored several messages later.
  data->retain();
  m_messages.push_back({entry, mailcore::Ref<mailcore::Data>(data)});
  m_bytes += data->length();
}

bool Pop3Protocol::StoreBatch::full() const {
  // Whichever limit is reached first, the mail count or the byte total, makes the batch full.
  return m_messages.size() >= kStoreBatchMails || m_bytes >= kStoreBatchBytes;
}

void Pop3Protocol::storeBatch(StoreBatch& batch) {
  std::vector<StoreBatch::Message> messages;
  // Swapping the messages out and zeroing the byte count empties the batch on every path below. On
  // a cancel the downloaded mails are simply dropped; their uids are not held, so the next listing
  // offers them again.
  messages.swap(batch.m_messages);
  batch.m_bytes = 0;
  if (messages.empty()) return;
  if (m_cancel) {
    LOG_INFO("cancel flag is set: %u downloaded mails are left for the next receive",
             static_cast<unsigned>(messages.size()));
    return;
  }
  const std::shared_ptr<CFolder> folder = inbox();
  if (!folder) {
    LOG_ERROR("save mail fail.");
    return;
  }
  std::vector<std::pair<mailcore::Data*, std::string>> raw;
  for (const StoreBatch::Message& message : messages) raw.emplace_back(message.data.get(), message.entry.uid);
  std::vector<std::string> failures;
  const std::vector<CFolder::MailPtr> stored = folder->saveNewMailBatch(raw, &failures);
  // The stored results line up with the order of raw, so entry i belongs to messages[i].
  for (std::size_t i = 0; i < stored.size(); ++i) {
    if (stored[i]) {
      announceStored(*folder, *stored[i], messages[i].data.get());
    } else {
      LOG_ERROR("save mail fail.");
      reportStoreFailure(failures[i]);
    }
  }
}

// ---- the receive ----

int Pop3Protocol::runPass(const std::vector<Pop3MsgInfo>& entries, bool retry, std::vector<Pop3MsgInfo>* failed) {
  // A large first pass stores its mails a few at a time, each group with one commit of main.db;
  // otherwise every mail is stored as soon as it has arrived.
  const bool grouped = !retry && entries.size() > kLargeReceive;
  // The batch is used only when grouped is true; otherwise storeBatch at the end finds it empty.
  StoreBatch batch;
  unsigned position = 0;
  for (const Pop3MsgInfo& entry : entries) {
    // On a cancel the loop stops, and storeBatch then drops whatever the batch holds.
    if (m_cancel) break;
    ++position;
    if (accountGone()) {
      cancel(true);  // what the batch holds is not stored
      return -1;
    }
    LOG_INFO(retry ? "开始重试第%u封" : "开始收取第%u封", position);
    int result = 0;
    try {
      // An exception counts as 0, so that mail is neither retried nor listed as still failed.
      result = grouped ? downloadInto(batch, entry) : FetchMsg(entry.index, entry.uid);
    } catch (const std::exception& e) {
      LOG_ERROR("Fetch Msg catch error!!!! %s", e.what());
      result = 0;  // not tried again
    } catch (...) {
      LOG_ERROR("Fetch Msg catch error!!!!");
      result = 0;
    }
    LOG_INFO(retry ? "重试完成第%u封" : "收取完成第%u封", position);
    // A connection error in the retry pass marks the receive as cut short and records whether the
    // session's last call timed out.
    if (retry && result == mailcore::ErrorConnection) {
      m_cutShort = true;
      m_cutShortTimedOut = m_session && m_session->lastCallTimedOut();
    }
    // The first pass collects only connection errors for a retry. The retry pass collects every
    // mail that still failed.
    if (failed != nullptr && ((retry && result != 0) || (!retry && result == mailcore::ErrorConnection))) {
      failed->push_back(entry);
    }
  }
  storeBatch(batch);
  return 0;
}

int Pop3Protocol::downloadInto(StoreBatch& batch, const Pop3MsgInfo& entry) {
  mailcore::AutoreleasePool pool;
  mailcore::Data* data = nullptr;
  const int result = downloadMessage(entry.index, &data);
  if (result != 0 || data == nullptr) return result;
  batch.add(entry, data);
  // A full batch is stored at once, inside this message's pool.
  if (batch.full()) storeBatch(batch);
  return 0;
}

int Pop3Protocol::FetchMsgList(int /*folderId*/) {
  // -1 takes no mail at all, so there is nothing to connect for.
  if (m_maxFetchNum == -1) return 0;
  m_cutShort = false;
  m_cutShortTimedOut = false;
  int ready = initSession();
  // A session that cannot be set up is reported through sendErrorMessage and returned.
  if (ready != 0) {
    const unsigned code = static_cast<unsigned>(ready);
    sendErrorMessage(&code);
    return ready;
  }
  const auto start = std::chrono::steady_clock::now();
  std::vector<Pop3MsgInfo> list;
  ready = getTaskList(list);
  if (ready != 0) {
    const unsigned code = static_cast<unsigned>(ready);
    sendErrorMessage(&code);
    disconnect();
    return ready;
  }
  LOG_DEBUG("本次待收取邮件总数为： %u", static_cast<unsigned>(list.size()));
  if (list.empty()) {
    if (callback() != nullptr) {
      ProgressEvent event(kProgressStart, 0, 0);
      event.text = "没有新邮件";
      callback()->notify(event);
    }
    LOG_DEBUG("收取完成");
    disconnect();
    return 0;
  }
  if (callback() != nullptr) callback()->notify(ProgressEvent(kProgressStart, 0, static_cast<int>(list.size())));
  // Reset for each receive, so at most one store-failure event is sent per receive.
  m_storeFailed = false;

  std::vector<Pop3MsgInfo> retries;
  {
    // The guard covers only the first pass. Its destructor restores level 2 before any retry.
    SynchronousLevelGuard level(m_accounts != nullptr ? m_accounts->db() : nullptr, list.size() > kLargeReceive);
    // -1 means the account went away; the receive then ends with 0 and without a retry.
    if (runPass(list, false, &retries) != 0) {
      disconnect();
      return 0;
    }
  }
  LOG_DEBUG("It took %s %.2lf seconds ", m_email.c_str(), secondsSince(start));
  // Example: if 3 mails hit connection errors in the first pass, they are tried once more here. If
  // one of them fails again with a connection error, the receive reports an interruption and
  // returns ErrorConnection.
  if (!retries.empty() && !m_cancel) {
    LOG_INFO(" %s, 待重试邮件 总共%u封", m_email.c_str(), static_cast<unsigned>(retries.size()));
    std::vector<Pop3MsgInfo> stillFailed;
    if (runPass(retries, true, &stillFailed) != 0) {
      disconnect();
      return 0;
    }
    LOG_INFO(" %s, 重试完成 仍然失败邮件%u封", m_email.c_str(), static_cast<unsigned>(stillFailed.size()));
    // Mails the server still could not hand over: the receive did not end as it should.
    if (m_cutShort && !m_cancel && !accountGone()) {
      income_shared::reportInterrupted(callback(), mailcore::ErrorConnection, m_cutShortTimedOut, getLastResponse());
      disconnect();
      return mailcore::ErrorConnection;
    }
  }
  LOG_DEBUG("It took %s %.2lf seconds ", m_email.c_str(), secondsSince(start));
  LOG_DEBUG("收取完成");
  disconnect();
  // Returns kStoreFailed when any store failure was reported during this receive.
  return m_storeFailed ? income_shared::kStoreFailed : 0;
}

// ---- deletion on the server ----

int Pop3Protocol::deleteMessages(const std::vector<std::string>& uids) {
  // An empty list returns 0 without connecting.
  if (uids.empty()) return 0;
  mailcore::AutoreleasePool pool;
  int ready = -1;
  for (int i = 0; i < kDeleteSetupTries && ready != 0; ++i) ready = initSession();
  if (ready != 0) return ready;
  ErrorCode error = mailcore::ErrorNone;
  // The server is listed afresh because POP3 message numbers hold only within one session.
  mailcore::Array* messages = m_session->fetchMessages(&error);
  if (error != mailcore::ErrorNone || messages == nullptr) {
    LOG_ERROR("listing for deletion failed: %u, response=%s", static_cast<unsigned>(error), getLastResponse().c_str());
    disconnect();
    return error != mailcore::ErrorNone ? error : mailcore::ErrorFetchMessageList;
  }
  // Maps each uid to its message number in this session; for a duplicate uid the later number
  // wins.
  std::map<std::string, unsigned> numbers;
  for (unsigned i = 0; i < messages->count(); ++i) {
    auto* info = messages->at<mailcore::POPMessageInfo>(i);
    if (info->uid() != nullptr) numbers[info->uid()->UTF8Characters()] = info->index();
  }
  int result = 0;
  for (const std::string& uid : uids) {
    const auto found = numbers.find(uid);
    // A uid the server no longer lists is logged and skipped, and it does not change the result.
    if (found == numbers.end()) {
      LOG_WARN("getPOPIndexByUid  %s error: %d", uid.c_str(), -1);
      continue;
    }
    error = mailcore::ErrorNone;
    m_session->deleteMessage(found->second, &error);
    if (error != mailcore::ErrorNone) {
      LOG_ERROR("DELE %u (%s) failed: %u, response=%s", found->second, uid.c_str(), static_cast<unsigned>(error),
                getLastResponse().c_str());
    }
    // The result is the error of the last DELE sent, so an earlier failure followed by a success
    // gives 0.
    result = error;
  }
  disconnect();  // QUIT: the server deletes what was marked
  return result;
}
