#pragma once
// The AccountManager service: probing a new address's servers, logging a new account in, saving,
// deleting and listing accounts, account settings, the inbox count and the service's user name.
// Every handler runs its body inside RpcExceptionGuard; the outcome travels in the response.

#include <chrono>
#include <functional>
#include <vector>

#include "account_manager.grpc.pb.h"
#include "database/DBRecords.h"

class AccountManagerServiceImpl : public GRPC::AccountManager::Service {
 public:
  // What GetAccountList does to list an account's folders, and how long it waits for one account.
  struct FolderListing {
    std::function<std::vector<FolderRecord>(int accountId)> list;  // empty: the account manager's
    std::chrono::milliseconds wait{5000};
  };
  AccountManagerServiceImpl() = default;
  explicit AccountManagerServiceImpl(FolderListing listing) : listing_(std::move(listing)) {}

  grpc::Status ProtocolDetect(grpc::ServerContext* context, const GRPC::AccountInfo* request,
                              grpc::ServerWriter<GRPC::AccountResponseResult>* writer) override;
  grpc::Status Login(grpc::ServerContext* context, const GRPC::AccountInfo* request,
                     GRPC::AccountResponseResult* response) override;
  grpc::Status SaveAccount(grpc::ServerContext* context, const GRPC::AccountInfo* request,
                           GRPC::AccountResponseResult* response) override;
  grpc::Status DeleteAccount(grpc::ServerContext* context, const GRPC::AccountInfo* request,
                             GRPC::AccountResponseResult* response) override;
  grpc::Status GetAccountList(grpc::ServerContext* context, const GRPC::NullParam* request,
                              GRPC::AccountResponseResult* response) override;
  grpc::Status IncomeSetup(grpc::ServerContext* context, const GRPC::IncomeProperties* request,
                           GRPC::AccountResponseResult* response) override;
  grpc::Status ModifyAccountDisplayName(grpc::ServerContext* context, const GRPC::AccountInfo* request,
                                        GRPC::AccountResponseResult* response) override;
  grpc::Status SaveAccountConf(grpc::ServerContext* context, const GRPC::AccountInfo* request,
                               GRPC::AccountResponseResult* response) override;
  grpc::Status GetAccountConf(grpc::ServerContext* context, const GRPC::AccountInfo* request,
                              GRPC::AccountResponseResult* response) override;
  grpc::Status GetInboxState(grpc::ServerContext* context, const GRPC::AccountInfo* request,
                             GRPC::InboxState* response) override;
  grpc::Status GetServiceUserName(grpc::ServerContext* context, const GRPC::NullParam* request,
                                  GRPC::StringParam* response) override;

  // The first required field that the record lacks, in the order SaveAccount tests them; null when
  // none is missing.
  static const char* missingRequiredField(const AccountRecord& account);
  // The answer to a log-in test's result (the server's text is an argument, never the format).
  static std::string loginFailureText(int result, const std::string& serverText);
  // The answer to a failed save of a new account.
  static const char* saveFailureText(int result);
  // The account's folders, or none when the listing is not ready within the wait (it then runs to
  // its end on its own thread and its result is dropped).
  static std::vector<FolderRecord> listFoldersWithin(const FolderListing& listing, int accountId);

 private:

  FolderListing listing_;
};
