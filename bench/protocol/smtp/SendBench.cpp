// Sending a mail with a 10 MB attachment through the account manager (build, keep as a draft,
// send, file the Sent copy) against the raw floor measured in the same run: the SMTP session
// sending the same built message to the same sink. Goal: at most 1.5.
//
//   smtp_send_bench   (SEND_BENCH_LOG_LEVEL sets the log level, default 5 WARN)

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "EngineWorld.h"
#include "RatioReporter.h"
#include "database/DBManager.h"
#include "mailcore/MCData.h"
#include "mailcore/MCObject.h"
#include "mailcore/MCString.h"
#include "mailcore/session/MCSMTPSession.h"
#include "protocol/smtp/SmtpTransport.h"
#include "runtime/CryptUtil.h"
#include "runtime/FileUtil.h"
#include "runtime/Logger.h"
#include "runtime/SysUtil.h"
#include "security/SecurityTool.h"
#include "store/AccountManager.h"
#include "store/CFolderManager.h"
#include "store/MailBuilder.h"
#include "support/peers/SmtpSinkPeer.h"

namespace {

// The address is used for enrolment, as the account's email and as the SMTP login; the PIN is used
// for enrolment and is stored below, XORed with the CPU id.
constexpr char kEmail[] = "alice@example.test";
constexpr char kPin[] = "pin-of-alice";
// 10 MiB is 10,485,760 bytes. It is the size of the file written in World() and the byte count
// credited per send, so the throughput figures assume one attachment per iteration.
constexpr std::size_t kAttachmentSize = 10 * 1024 * 1024;

struct World {
  benchsupport::EngineWorld engine{"/tmp/plimo-send-bench-XXXXXX", PLIMO_CONFIG_DIR};
  // Members are initialised in declaration order, so engine must stay above root; otherwise root
  // would copy engine.root before engine exists.
  std::string root = engine.root;
  // Held by pointer so that main can reset it, which stops the sink before the process exits.
  std::unique_ptr<testpeers::SmtpSinkPeer> sink;
  AccountManager* manager = nullptr;
  int accountId = 0;
  std::string attachment;

  World() {
    const char* level = std::getenv("SEND_BENCH_LOG_LEVEL");
    // An unset variable gives level 5. A value that is not a number gives 0 through atoi.
    Logger::getInstance()->setLevel(level != nullptr ? std::atoi(level) : 5);
    engine.enrol(kEmail, kPin);
    const std::string protectedKey = SecurityTool::newLocalStoreKey(kEmail);

    sink = std::make_unique<testpeers::SmtpSinkPeer>();
    // The database gets the same CPU id that is XORed with the PIN on the account's private-key
    // conf row below.
    auto* db = new DBManager(root + "/data", [] { return SysUtil::getCpuId(); });
    db->VersionCheck();
    AccountRecord account;
    account.email = kEmail;
    account.display_name = "Alice";
    account.income_server = 1;
    account.isshow = 1;
    // The outgoing host and port point at the sink, so AccountSend and SessionSend deliver to the
    // same receiver.
    account.outcome_host = testpeers::SmtpSinkPeer::host();
    account.outcome_port = sink->port();
    account.account = kEmail;
    account.password = "secret1";
    accountId = db->saveAccount(account);
    db->saveAccountConf({0, accountId, "SM_LOCAL_STORE_SM4KEY", protectedKey});
    db->saveAccountConf({0, accountId, "SM_LOCAL_PRIVATE_KEY", CryptUtil::xorBase64(kPin, SysUtil::getCpuId(), true)});
    const std::string parent;
    // Both folders get store paths under data/store, because the account path writes a draft and
    // then a Sent copy.
    db->addFolder(accountId, "Drafts", "Drafts", &parent, kFolderDrafts, root + "/data/store/Drafts");
    db->addFolder(accountId, "Sent", "Sent", &parent, kFolderSent, root + "/data/store/Sent");
    // The transport is registered before the manager is constructed.
    smtp_transport::registerTransport();
    AccountManager::Options managerOptions;
    managerOptions.db = db;
    manager = new AccountManager(managerOptions);
    // The loop tries up to 600 times, 50 ms apart (about 30 s), until the account's key can
    // encrypt a probe file (return value 1). If that never happens, setup simply goes on.
    for (int i = 0; i < 600 && SecurityTool::SM4CryptEncryptToFile("x", 1, kEmail, root + "/probe") != 1; ++i) {
      ::usleep(50000);
    }
    // The manager's own copy of the account gets the outgoing server and login from the row saved
    // above. The pointer is used without a null check.
    AccountRecord* loaded = manager->getAccountById(accountId);
    loaded->outcome_host = account.outcome_host;
    loaded->outcome_port = account.outcome_port;
    loaded->account = account.account;
    loaded->password = account.password;

    attachment = root + "/report.bin";
    std::string bytes(kAttachmentSize, '\0');
    // Each byte is its index times a fixed constant, shifted right by 13 and truncated to a char,
    // so the file's content varies rather than being uniform.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
    FileUtil::writeFileAtomic(attachment, bytes);
  }

  // Returns a fresh record on every call. The attachment is not part of it and is passed to the
  // send separately.
  MailRecord mail() const {
    MailRecord record;
    record.subject = "Quarterly report";
    record.to = "Bob <bob@example.test>";
    record.body = "<p>The report is attached.</p>";
    return record;
  }
};

World* g_world = nullptr;  // lives until the process ends: the manager's threads may still use it

World& world() {
  // Built lazily, so the first benchmark that calls this pays the whole setup.
  if (g_world == nullptr) g_world = new World();
  return *g_world;
}

void AccountSend(benchmark::State& state) {
  World& w = world();
  // Each iteration runs the full account path from a new record; a non-zero result marks the
  // benchmark as failed.
  for (auto _ : state) {
    MailRecord record = w.mail();
    if (w.manager->sendMail(w.accountId, record, {w.attachment}, {}, nullptr) != 0) state.SkipWithError("sendMail");
  }
  // For example, 8 iterations credit 8 × 10,485,760 = 83,886,080 bytes.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kAttachmentSize));
}

// The floor: the same built message handed to a session that is already set up.
void SessionSend(benchmark::State& state) {
  World& w = world();
  mailcore::AutoreleasePool pool;
  int error = 0;
  const MailRecord record = w.mail();
  // The message is built once, before the loop, so the floor times only the SMTP session and not
  // the build.
  const mailcore::Ref<mailcore::Data> message =
      createMail({}, error, kEmail, "Alice", record.to, "", "", record.subject, "", record.body, {w.attachment}, {});
  mailcore::Ref<mailcore::SMTPSession> session(new mailcore::SMTPSession());
  session->setHostname(mailcore::String::stringWithUTF8Characters(testpeers::SmtpSinkPeer::host()));
  session->setPort(w.sink->port());
  session->setConnectionType(mailcore::ConnectionTypeClear);
  session->setUsername(mailcore::String::stringWithUTF8Characters(kEmail));
  session->setPassword(mailcore::String::stringWithUTF8Characters("secret1"));
  for (auto _ : state) {
    mailcore::ErrorCode sendError = mailcore::ErrorNone;
    session->sendMessage(message.get(), nullptr, &sendError);
    if (sendError != mailcore::ErrorNone) state.SkipWithError("sendMessage");
    // Disconnecting after each send makes every iteration open its own connection instead of
    // reusing the previous one.
    session->disconnect();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kAttachmentSize));
}

// Where the time goes: the build alone, and one synchronous store of the built message.
void BuildOnly(benchmark::State& state) {
  World& w = world();
  const MailRecord record = w.mail();
  for (auto _ : state) {
    // A pool per iteration releases each built message before the next one is built, so memory
    // does not grow with the iteration count.
    mailcore::AutoreleasePool pool;
    int error = 0;
    const mailcore::Ref<mailcore::Data> message =
        createMail({}, error, kEmail, "Alice", record.to, "", "", record.subject, "", record.body, {w.attachment}, {});
    benchmark::DoNotOptimize(message.get());
  }
}

void StoreOnly(benchmark::State& state) {
  World& w = world();
  const MailRecord record = w.mail();
  mailcore::AutoreleasePool pool;
  int error = 0;
  const mailcore::Ref<mailcore::Data> message =
      createMail({}, error, kEmail, "Alice", record.to, "", "", record.subject, "", record.body, {w.attachment}, {});
  const CFolderManager::FolderPtr drafts = w.manager->folderManagerOf(w.accountId)->folderFlag(kFolderDrafts);
  int uid = 0;
  for (auto _ : state) {
    // The counter gives the ids bench-1, bench-2 and so on, so no two stores share an id.
    if (!drafts->saveMailData(message.get(), false, "bench-" + std::to_string(++uid))) state.SkipWithError("store");
  }
}

// Benchmarks run in registration order. The build and store probes run 4 iterations once; the two
// send paths run 8 iterations three times each, and only their aggregates are reported.
BENCHMARK(BuildOnly)->Unit(benchmark::kMillisecond)->Iterations(4)->Repetitions(1);
BENCHMARK(StoreOnly)->Unit(benchmark::kMillisecond)->Iterations(4)->Repetitions(1);
BENCHMARK(SessionSend)->Unit(benchmark::kMillisecond)->Iterations(8)->Repetitions(3)->ReportAggregatesOnly();
BENCHMARK(AccountSend)->Unit(benchmark::kMillisecond)->Iterations(8)->Repetitions(3)->ReportAggregatesOnly();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchsupport::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // The ratio looks up results by benchmark name, so it depends on these strings matching the
  // registered functions.
  reporter.printRatio("account send / session send (10 MB attachment)", "AccountSend", "SessionSend", 1.5);
  // g_world is still null when no benchmark built it, for example when a filter matched nothing.
  if (g_world != nullptr) {
    g_world->sink.reset();  // the sink is a process of its own: it must not outlive the run
    std::error_code ignored;
    // The error_code overload makes a failed removal go unreported instead of throwing.
    std::filesystem::remove_all(g_world->root, ignored);
  }
  return 0;
}
