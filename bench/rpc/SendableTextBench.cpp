// What making every text of an answer UTF-8 costs: the check of every string field of a large
// GetAccountList answer (20 accounts of 250 folders) and of a large mail list (10,000 mails) in their
// serialised form, against serialising the same message as gRPC does, which every answer pays
// anyway (the raw floor). Prints the ratios (goal: at most 1, the check costing less than the
// serialisation it reads; 0.4-0.8 and 0.03-0.14 measured on a loaded machine). The cleaning of an
// answer that holds one bad folder name (a copy, its cleaning and serialisation) is measured beside
// it: only such an answer pays it.

#include <benchmark/benchmark.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/support/byte_buffer.h>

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

// As gRPC serialises an answer before it is sent.
grpc::ByteBuffer wireOf(const google::protobuf::Message& message) {
  grpc::ByteBuffer wire;
  bool ownBuffer = false;
  grpc::SerializationTraits<google::protobuf::Message>::Serialize(message, &wire, &ownBuffer);
  return wire;
}

void serialise(benchmark::State& state, const google::protobuf::Message& message) {
  for (auto _ : state) benchmark::DoNotOptimize(wireOf(message).Length());
}

void check(benchmark::State& state, const google::protobuf::Message& message) {
  grpc::ByteBuffer wire = wireOf(message);
  for (auto _ : state) benchmark::DoNotOptimize(rpc_text::invalidStrings(*message.GetDescriptor(), &wire));
}

void SerialiseAccountList(benchmark::State& state) { serialise(state, accountList(false)); }
void CheckAccountList(benchmark::State& state) { check(state, accountList(false)); }
void SerialiseMailList(benchmark::State& state) { serialise(state, mailList()); }
void CheckMailList(benchmark::State& state) { check(state, mailList()); }

// The slow path as the interceptor takes it: the serialisation and its check, a copy, the cleaning
// of the copy and its serialisation.
void CleanAccountListWithOneBadName(benchmark::State& state) {
  const GRPC::AccountResponseResult answer = accountList(true);
  for (auto _ : state) {
    grpc::ByteBuffer wire = wireOf(answer);
    if (rpc_text::invalidStrings(*answer.GetDescriptor(), &wire) != 1) state.SkipWithError("the bad name was not seen");
    GRPC::AccountResponseResult copy(answer);
    rpc_text::cleanStrings(&copy);
    benchmark::DoNotOptimize(wireOf(copy).Length());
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
                      "SerialiseAccountList", 1.0);
  reporter.printRatio("UTF-8 check / serialisation, list of 10,000 mails", "CheckMailList", "SerialiseMailList", 1.0);
  reporter.printRatio("check, copy and cleaning of a list with one bad name / serialisation",
                      "CleanAccountListWithOneBadName", "SerialiseAccountList", 10.0);
  return 0;
}
