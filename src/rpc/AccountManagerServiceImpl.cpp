/*
 * Serves the AccountManager gRPC calls. Each handler turns the request into an AccountRecord,
 * hands it to the AccountManager singleton and writes a numeric code and a text into the response,
 * so callers read the outcome from code and msg rather than from the returned status.
 * ProtocolDetect, Login, SaveAccount, DeleteAccount and GetAccountList first let main_db_state
 * fill the response when the main database is unusable, and the first two also refuse an address
 * the store already holds. Login calls saveAccount only after loginFetchingKey returns result 0,
 * and passes on that call's keyDownload. GetAccountList lists each shown account's folders through
 * listFoldersWithin, which bounds the wait for each account.
 */
#include "rpc/AccountManagerServiceImpl.h"

#include <cstring>
#include <future>
#include <memory>
#include <thread>

#include "platform/Process.h"
#include "protocol/IncomeProtocol.h"
#include "rpc/MainDbState.h"
#include "rpc/ProgressCallbacks.h"
#include "rpc/RecordConverters.h"
#include "rpc/ReturnOkStatus.h"
#include "rpc/RpcExceptionGuard.h"
#include "runtime/Logger.h"
#include "runtime/StrUtil.h"
#include "store/AccountManager.h"

namespace {

// Result codes of this service, sent in the response's code; success is code 0 paired with
// kSuccess.
constexpr int kAccountExists = 201001;
constexpr const char* kAccountExistsText = "账户已存在";
constexpr int kProbeFailed = 201002;
constexpr int kSaveFailed = 201004;
constexpr int kDeleteFailed = 201005;

// Generic over the response type: all it needs of it is set_code and set_msg.
template <class Response>
void answer(Response* response, int code, const std::string& text) {
  response->set_code(code);
  response->set_msg(text);
}

// ProtocolDetect and Login both refuse an address for which this returns true, before any probing
// or log-in is started.
bool addressTaken(const std::string& email) { return AccountManager::getInstance()->isAccountExist(0, email); }

}  // namespace

// Tests in a fixed order, so a record lacking both email and password yields "email". Zero counts
// as missing for income_server and the two ports, and an empty string counts as missing for the
// text fields.
const char* AccountManagerServiceImpl::missingRequiredField(const AccountRecord& account) {
  if (account.income_server == 0) return "income_server";
  if (account.email.empty()) return "email";
  if (account.income_host.empty()) return "income_host";
  if (account.income_port == 0) return "income_port";
  if (account.outcome_host.empty()) return "outcome_host";
  if (account.outcome_port == 0) return "outcome_port";
  if (account.account.empty()) return "account";
  if (account.password.empty()) return "password";
  return nullptr;
}

// Result 1 gets the connection text, and any result other than 1 or 5 gets the bare log-in
// failure. Only result 5 carries the server's reply, passed through StrUtil::ansiToUtf8. Example:
// result 5 with serverText "bad" yields the prefix (which ends in a space), the label, a space and
// "bad". With an empty serverText the label is dropped, but both spaces stay.
std::string AccountManagerServiceImpl::loginFailureText(int result, const std::string& serverText) {
  if (result == 1) return "连接失败!请检查邮件服务器配置，或者稍后再试";
  if (result != 5) return "登录失败!";
  const std::string label = serverText.empty() ? "" : "信息:";
  return "登录失败!请检查帐号和密码 " + label + " " + StrUtil::ansiToUtf8(serverText);
}

// The caller keeps the code itself in the response, so this text only explains it; any code not
// listed here gets the unknown key-download text.
const char* AccountManagerServiceImpl::saveFailureText(int result) {
  switch (result) {
    case -1: return "保存帐号失败!";
    case -2: return "下载私钥失败!";
    case 15123: return "第三方认证失败，密码错误";
    case 14517: return "验证码错误";
    default: return "下载私钥失败!错误未知";
  }
}

// A server-streaming call. DetectiveCallback is handed the same writer while protocolDetect runs,
// and on the probing path the stream ends with one final message at progress 100.
grpc::Status AccountManagerServiceImpl::ProtocolDetect(grpc::ServerContext* context, const GRPC::AccountInfo* request,
                                                       grpc::ServerWriter<GRPC::AccountResponseResult>* writer) {
  return RpcExceptionGuard(context, [&] {
    GRPC::AccountResponseResult final;
    // When the database is unusable, or when the address already exists, the stream carries only
    // this one message, with no progress value set.
    if (main_db_state::answerUnusable(&final)) {
      writer->Write(final);
      return grpc::Status::OK;
    }
    const std::string& email = request->email();
    if (addressTaken(email)) {
      answer(&final, kAccountExists, kAccountExistsText);
      writer->Write(final);
      return grpc::Status::OK;
    }
    DetectiveCallback callback(writer);
    AccountRecord probe;
    AccountManager::getInstance()->protocolDetect(email, probe, &callback);
    // A probe counts as failed when it found no incoming host or a port below 1. The outgoing
    // settings are not checked here, so they are copied as the probe left them.
    if (probe.income_host.empty() || probe.income_port < 1) {
      answer(&final, kProbeFailed, "探测失败");
    } else {
      answer(&final, 0, kSuccess);
      // The address doubles as the account name, and the probe's display name fills both
      // display_name and nickname.
      GRPC::AccountInfo* found = final.mutable_account();
      found->set_email(email);
      found->set_account(email);
      found->set_display_name(probe.display_name);
      found->set_nickname(probe.display_name);
      found->set_income_server(probe.income_server);
      found->set_income_host(probe.income_host);
      found->set_income_port(probe.income_port);
      found->set_income_ssl(probe.income_ssl);
      found->set_income_auth(probe.income_auth);
      found->set_outcome_host(probe.outcome_host);
      found->set_outcome_port(probe.outcome_port);
      found->set_outcome_ssl(probe.outcome_ssl);
      found->set_outcome_auth(probe.outcome_auth);
    }
    final.set_progress(100);
    writer->Write(final);
    return grpc::Status::OK;
  });
}

// Runs three steps, each ending the call on failure: the duplicate check, loginFetchingKey, then
// saveAccount with the key it fetched. Only a full pass copies the record, as saveAccount left it,
// into the response.
grpc::Status AccountManagerServiceImpl::Login(grpc::ServerContext* context, const GRPC::AccountInfo* request,
                                              GRPC::AccountResponseResult* response) {
  return RpcExceptionGuard(context, [&] {
    if (main_db_state::answerUnusable(response)) return grpc::Status::OK;
    if (addressTaken(request->email())) {
      answer(response, kAccountExists, kAccountExistsText);
      return grpc::Status::OK;
    }
    AccountRecord record;
    AccountInfoToAccount(*request, record);
    AccountManager* accounts = AccountManager::getInstance();
    const AccountManager::LoginOutcome login = accounts->loginFetchingKey(record);
    // The response code is the raw result of the failed step. Example: a failure at the Download
    // step with result -2 gets the key-download text, while result 5 at any other step gets the
    // log-in text with the server's reply.
    if (login.result != 0) {
      // A failed key download is worded as the save words it.
      const bool downloadFailed = login.failedStep == AccountManager::LoginStep::Download;
      answer(response, login.result,
             downloadFailed ? saveFailureText(login.result) : loginFailureText(login.result, login.serverText));
      return grpc::Status::OK;
    }
    const int saved = accounts->saveAccount(record, login.keyDownload);
    if (saved != 0) {
      answer(response, saved, saveFailureText(saved));
      return grpc::Status::OK;
    }
    answer(response, 0, kSuccess);
    AccountToAccountInfo(record, *response->mutable_account());
    return grpc::Status::OK;
  });
}

// Unlike Login, stores the record as given, with no duplicate check and no log-in. A missing field
// and a failed save share kSaveFailed and differ only in their text.
grpc::Status AccountManagerServiceImpl::SaveAccount(grpc::ServerContext* context, const GRPC::AccountInfo* request,
                                                    GRPC::AccountResponseResult* response) {
  return RpcExceptionGuard(context, [&] {
    if (main_db_state::answerUnusable(response)) return grpc::Status::OK;
    AccountRecord record;
    AccountInfoToAccount(*request, record);
    // Only whether some field is missing matters here; the missing field's name is not sent back.
    if (missingRequiredField(record) != nullptr) {
      answer(response, kSaveFailed, "请将帐户信息填写完整");
      return grpc::Status::OK;
    }
    if (AccountManager::getInstance()->saveAccount(record) != 0) {
      answer(response, kSaveFailed, "帐户保存失败...");
    } else {
      answer(response, 0, kSuccess);
    }
    return grpc::Status::OK;
  });
}

grpc::Status AccountManagerServiceImpl::DeleteAccount(grpc::ServerContext* context, const GRPC::AccountInfo* request,
                                                      GRPC::AccountResponseResult* response) {
  return RpcExceptionGuard(context, [&] {
    if (main_db_state::answerUnusable(response)) return grpc::Status::OK;
    // The account is chosen by the request's id alone; any nonzero result becomes kDeleteFailed.
    if (AccountManager::getInstance()->deleteAccount(request->id()) != 0) {
      answer(response, kDeleteFailed, "帐户删除失败...");
    } else {
      answer(response, 0, kSuccess);
    }
    return grpc::Status::OK;
  });
}

// The listing runs on a thread of its own that owns its result: a listing that outlasts the wait
// is dropped when it ends, and the handler never blocks on it beyond the wait.
std::vector<FolderRecord> AccountManagerServiceImpl::listFoldersWithin(const FolderListing& listing, int accountId) {
  // The promise is shared with the thread, so it outlives this call when the wait times out. The
  // thread sets it in each branch, and any exception yields an empty list, so the future does not
  // receive the error.
  auto promise = std::make_shared<std::promise<std::vector<FolderRecord>>>();
  std::future<std::vector<FolderRecord>> future = promise->get_future();
  // The listing function is captured by value, so the thread no longer needs `listing` once the
  // handler has returned.
  std::thread([promise, accountId, list = listing.list] {
    try {
      promise->set_value(list ? list(accountId) : AccountManager::getInstance()->listFolder(accountId));
    } catch (const std::exception& error) {
      LOG_ERROR("listing the folders of account %d failed: %s", accountId, error.what());
      promise->set_value({});
    } catch (...) {
      LOG_ERROR("listing the folders of account %d failed", accountId);
      promise->set_value({});
    }
  }).detach();
  // Example: with the default 5000 ms wait, an account whose listing takes 7 s yields an empty
  // folder list here. Its result is set about two seconds later on the detached thread and dropped
  // with the promise.
  if (future.wait_for(listing.wait) != std::future_status::ready) {
    LOG_DEBUG("<<<<<< folders Future timeout >>>>>>");
    return {};
  }
  return future.get();
}

grpc::Status AccountManagerServiceImpl::GetAccountList(grpc::ServerContext* context, const GRPC::NullParam*,
                                                       GRPC::AccountResponseResult* response) {
  return RpcExceptionGuard(context, [&] {
    if (main_db_state::answerUnusable(response)) return grpc::Status::OK;
    for (AccountRecord* account : AccountManager::getInstance()->getAccounts()) {
      // Skips ids of 0 or less and accounts whose isshow is 0 or kDeletedShow. The waits run one
      // after another, so ten slow accounts can hold the call about fifty seconds with the default
      // wait.
      if (account->id <= 0 || account->isshow == 0 || account->isshow == AccountManager::kDeletedShow) continue;
      const std::vector<FolderRecord> folders = listFoldersWithin(listing_, account->id);
      GRPC::AccountInfo* info = response->add_account_info();
      AccountToAccountInfo(*account, *info, &folders);
      // The fetch limits are written as decimal strings.
      info->set_maxnum(std::to_string(account->getMaxFetchNum()));
      info->set_fetchset(std::to_string(account->getFetchSet()));
    }
    answer(response, 0, kSuccess);
    return grpc::Status::OK;
  });
}

// Applies each property to the account with that id, and skips ids the manager does not know. This
// handler never sets the response's code or msg.
grpc::Status AccountManagerServiceImpl::IncomeSetup(grpc::ServerContext* context, const GRPC::IncomeProperties* request,
                                                    GRPC::AccountResponseResult*) {
  return RpcExceptionGuard(context, [&] {
    LOG_DEBUG("%s() ....", "AccountManagerServiceImpl::IncomeSetup");
    AccountManager* accounts = AccountManager::getInstance();
    for (const GRPC::IncomeProperty& property : request->income_property()) {
      AccountRecord* account = accounts->getAccountById(property.account_id());
      if (account != nullptr) accounts->setAccountConf(*account, property.type(), property.value());
    }
    return grpc::Status::OK;
  });
}

// Runs without the main-database check made by SaveAccount; a failure reuses kSaveFailed.
grpc::Status AccountManagerServiceImpl::ModifyAccountDisplayName(grpc::ServerContext* context, const GRPC::AccountInfo* request,
                                                                 GRPC::AccountResponseResult* response) {
  return RpcExceptionGuard(context, [&] {
    AccountRecord record;
    AccountInfoToAccount(*request, record);
    if (AccountManager::getInstance()->modifyAccountDisplayName(record) != 0) {
      answer(response, kSaveFailed, "帐户保存失败...");
    } else {
      answer(response, 0, kSuccess);
    }
    return grpc::Status::OK;
  });
}

grpc::Status AccountManagerServiceImpl::SaveAccountConf(grpc::ServerContext* context, const GRPC::AccountInfo*,
                                                        GRPC::AccountResponseResult*) {
  // Accepts the request and returns ReturnOkStatus without filling the response; GetAccountConf
  // below does the same.
  return RpcExceptionGuard(context, [] { return ReturnOkStatus(); });
}

grpc::Status AccountManagerServiceImpl::GetAccountConf(grpc::ServerContext* context, const GRPC::AccountInfo*,
                                                       GRPC::AccountResponseResult*) {
  return RpcExceptionGuard(context, [] { return ReturnOkStatus(); });
}

grpc::Status AccountManagerServiceImpl::GetInboxState(grpc::ServerContext* context, const GRPC::AccountInfo* request,
                                                      GRPC::InboxState* response) {
  return RpcExceptionGuard(context, [&] {
    // Code -1 with count 0 is what the caller sees when the id is unknown or the account gives no
    // income protocol.
    response->set_code(-1);
    response->set_count(0);
    const AccountRecord* account = AccountManager::getInstance()->getAccountById(request->id());
    if (account == nullptr) return grpc::Status::OK;
    // The protocol object is owned here and is destroyed when the handler returns.
    const std::unique_ptr<IncomeProtocol> protocol = account->createIncomeProtocol();
    if (!protocol) return grpc::Status::OK;
    int count = 0;
    const int result = protocol->GetInboxCount(&count);
    response->set_code(result);
    // The count is sent only when GetInboxCount returns 0; any other result is passed on as the
    // code, with count 0.
    response->set_count(result == 0 ? count : 0);
    return grpc::Status::OK;
  });
}

grpc::Status AccountManagerServiceImpl::GetServiceUserName(grpc::ServerContext* context, const GRPC::NullParam*,
                                                           GRPC::StringParam* response) {
  return RpcExceptionGuard(context, [&] {
    static const char* const kName = "AccountManagerServiceImpl::GetServiceUserName";
    LOG_DEBUG("%s() ....", kName);
    std::string name;
    const int failed = platform::currentUserName(&name);
    // A failure is only logged, with the nonzero result read as an errno value. The response then
    // carries the name as currentUserName left it.
    if (failed != 0) LOG_ERROR("%s: the user name could not be read: %s", kName, std::strerror(failed));
    LOG_DEBUG("%s : %s", kName, name.c_str());
    response->set_msg(name);
    return grpc::Status::OK;
  });
}
