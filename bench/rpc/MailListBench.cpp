// The first page (50 mails) of a 50,000-mail folder of an encrypted main.db, read through the mail
// list rpc of the real services by a C++ gRPC client over loopback, against an rpc that answers at
// once on the same channel (the floor). Prints the first call after start (which loads the account
// list and the folder's index), then p50 and p99 of both rpcs and the ratio of the p50s (goal:
// at most 10).
//
//   mail_list_bench [mails] [calls]

#include <grpcpp/grpcpp.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "BenchMails.h"
#include "LoopbackRpcServer.h"
#include "database/DBManager.h"
#include "rpc/AccountManagerServiceImpl.h"
#include "rpc/FolderManagerServiceImpl.h"
#include "runtime/Logger.h"
#include "runtime/UserPath.h"

namespace {

double nowMs() {
  using namespace std::chrono;
  return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

// One account with one large folder in the service's own main.db; the folder's id.
FolderRecord fillStore(int mails) {
  DBManager* db = DBManager::getInstance();
  db->VersionCheck();
  AccountRecord account;
  account.email = "bench@example.com";
  account.display_name = "bench";
  account.income_server = 2;
  const int accountId = db->saveAccount(account);
  const std::string parent;
  db->addFolder(accountId, "Archive", "Archive", &parent, 0, "");
  FolderRecord folder;
  db->getFolderByName(accountId, "Archive", folder);
  DBManager::Transaction transaction(*db);
  for (int n = 0; n < mails; ++n) db->saveMailInfo(benchsupport::makeMail(accountId, folder.id, n));
  transaction.commit();
  return folder;
}

double percentile(std::vector<double> values, double fraction) {
  std::sort(values.begin(), values.end());
  const std::size_t index = std::min(values.size() - 1, static_cast<std::size_t>(fraction * values.size()));
  return values[index];
}

}  // namespace

int main(int argc, char* argv[]) {
  const int mails = argc > 1 ? std::atoi(argv[1]) : 50000;
  const int calls = argc > 2 ? std::atoi(argv[2]) : 300;
  const std::filesystem::path work = std::filesystem::temp_directory_path() / ("mail_list_bench." + std::to_string(getpid()));
  std::filesystem::create_directories(work / "data");
  if (::chdir(work.c_str()) != 0) return 1;
  assign_user_path("data");
  Logger::getInstance()->setPriority(plimo_log::Error);  // errors only: the log is not what is measured
  const FolderRecord folder = fillStore(mails);

  FolderManagerServiceImpl folders;
  AccountManagerServiceImpl accounts;
  std::string why;
  const std::unique_ptr<benchsupport::LoopbackRpcServer> server =
      benchsupport::LoopbackRpcServer::start({&folders, &accounts}, &why);
  if (!server) {
    std::fprintf(stderr, "cannot serve the rpcs: %s\n", why.c_str());
    return 1;
  }
  auto folderStub = GRPC::FolderManager::NewStub(server->channel());
  auto accountStub = GRPC::AccountManager::NewStub(server->channel());

  GRPC::FolderInfo request;
  request.set_id(folder.id);
  request.set_account_id(folder.account_id);
  request.set_startindex(0);
  request.set_size(50);
  auto listPage = [&] {
    grpc::ClientContext context;
    GRPC::EmailList page;
    const grpc::Status status = folderStub->GetEmailOfFolder(&context, request, &page);
    return status.ok() ? page.email_size() : -1;
  };
  auto answerAtOnce = [&] {
    grpc::ClientContext context;
    GRPC::AccountResponseResult answer;
    return accountStub->SaveAccountConf(&context, GRPC::AccountInfo(), &answer).ok();
  };

  answerAtOnce();  // the channel is connected before anything is measured
  const double firstStart = nowMs();
  const int firstCount = listPage();
  const double firstMs = nowMs() - firstStart;
  if (firstCount != 50) {
    std::fprintf(stderr, "the first page held %d mails\n", firstCount);
    return 1;
  }
  std::vector<double> pageMs, floorMs;
  for (int i = 0; i < calls; ++i) {
    double start = nowMs();
    const int count = listPage();
    pageMs.push_back(nowMs() - start);
    start = nowMs();
    const bool answered = answerAtOnce();
    floorMs.push_back(nowMs() - start);
    // A failed call is no timing of the path: the figures would be those of the failure.
    if (count != 50 || !answered) {
      std::fprintf(stderr, "call %d failed: GetEmailOfFolder gave %d mails, SaveAccountConf %s\n", i, count,
                   answered ? "answered" : "failed");
      return 1;
    }
  }
  server->stop();
  const double pageP50 = percentile(pageMs, 0.5), floorP50 = percentile(floorMs, 0.5);
  std::printf("mails %d, calls %d\n", mails, calls);
  std::printf("first GetEmailOfFolder after start (account list and index load): %.3f ms\n", firstMs);
  std::printf("GetEmailOfFolder first page of 50: p50 %.3f ms, p99 %.3f ms\n", pageP50, percentile(pageMs, 0.99));
  std::printf("SaveAccountConf (floor): p50 %.3f ms, p99 %.3f ms\n", floorP50, percentile(floorMs, 0.99));
  std::printf("ratio of the p50s: %.2f (goal <= 10)\n", pageP50 / floorP50);
  std::filesystem::remove_all(work);
  std::fflush(stdout);
  _exit(0);  // the account manager's threads run on; the service never destroys its singletons
}
