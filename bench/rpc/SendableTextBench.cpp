// What making every text of an answer UTF-8 costs: the check of every string field of a large
// GetAccountList answer (20 accounts of 250 folders) and of a large mail list (10,000 mails), against
// serialising the same message, which every answer pays anyway (the raw floor). Prints the ratios
// (goal: at most 0.5). The cleaning of an answer that holds one bad folder name (a copy, then the
// cleaned fields) is measured beside it: it is paid only by such an answer.

#include <benchmark/benchmark.h>

#include <string>

#include "BenchMails.h"
#include "RatioReporter.h"
#include "account_manager.pb.h"
#include "folder_manager.pb.h"
#include "rpc/RecordConverters.h"
#include "rpc/SendableText.h"

namespace {

constexpr int kAccounts = 20;
constexpr int kFoldersPerAccount = 250;
constexpr int kMails = 10000;

GRPC::AccountResponseResult accountList(bool oneBadName) {
  GRPC::AccountResponseResult answer;
  answer.set_msg("success");
  for (int a = 0; a < kAccounts; ++a) {
    GRPC::AccountInfo* account = answer.add_account_info();
    account->set_id(a + 1);
    account->set_email("user" + std::to_string(a) + "@example.com");
    account->set_display_name("Benutzer Nummer " + std::to_string(a));
    for (int f = 0; f < kFoldersPerAccount; ++f) {
      FolderRecord folder;
      folder.id = a * kFoldersPerAccount + f + 1;
      folder.account_id = a + 1;
      folder.folder_name = "Projekte/Kunden/" + std::to_string(f) + " Ablage \xC3\xBC" "bersicht";
      folder.pretty_name = std::to_string(f) + " Ablage \xC3\xBC" "bersicht";
      folder.path = "/Projekte/Kunden/" + folder.pretty_name;
      FolderToFolderInfo(folder, *account->add_folder_info());
    }
  }
  if (oneBadName) answer.mutable_account_info(kAccounts - 1)->mutable_folder_info(0)->set_folder_name("\xFF\xFE");
  return answer;
}

GRPC::FolderResponseResult mailList() {
  GRPC::FolderResponseResult answer;
  for (int n = 0; n < kMails; ++n) MailToEmailInfo(benchsupport::makeMail(1, 2, n), *answer.add_email_info());
  return answer;
}

void serialise(benchmark::State& state, const google::protobuf::Message& message) {
  std::string wire;
  for (auto _ : state) {
    wire.clear();
    message.SerializeToString(&wire);
    benchmark::DoNotOptimize(wire.data());
  }
}

void check(benchmark::State& state, const google::protobuf::Message& message) {
  for (auto _ : state) benchmark::DoNotOptimize(rpc_text::invalidStrings(message));
}

void SerialiseAccountList(benchmark::State& state) { serialise(state, accountList(false)); }
void CheckAccountList(benchmark::State& state) { check(state, accountList(false)); }
void SerialiseMailList(benchmark::State& state) { serialise(state, mailList()); }
void CheckMailList(benchmark::State& state) { check(state, mailList()); }

// The slow path as the interceptor takes it: the check, a copy, the cleaning of the copy.
void CleanAccountListWithOneBadName(benchmark::State& state) {
  const GRPC::AccountResponseResult answer = accountList(true);
  for (auto _ : state) {
    if (rpc_text::invalidStrings(answer) == 0) state.SkipWithError("the bad name was not seen");
    GRPC::AccountResponseResult copy(answer);
    benchmark::DoNotOptimize(rpc_text::cleanStrings(&copy));
  }
}

#define PLIMO_TEXT_BENCH(name) \
  BENCHMARK(name)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true)
PLIMO_TEXT_BENCH(SerialiseAccountList);
PLIMO_TEXT_BENCH(CheckAccountList);
PLIMO_TEXT_BENCH(CleanAccountListWithOneBadName);
PLIMO_TEXT_BENCH(SerialiseMailList);
PLIMO_TEXT_BENCH(CheckMailList);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchsupport::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.printRatio("UTF-8 check / serialisation, account list of 5,000 folders", "CheckAccountList",
                      "SerialiseAccountList", 0.5);
  reporter.printRatio("UTF-8 check / serialisation, list of 10,000 mails", "CheckMailList", "SerialiseMailList", 0.5);
  reporter.printRatio("check, copy and cleaning of a list with one bad name / serialisation",
                      "CleanAccountListWithOneBadName", "SerialiseAccountList", 5.0);
  return 0;
}
