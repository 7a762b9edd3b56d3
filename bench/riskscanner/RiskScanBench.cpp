// The risk scan of stored mails against its raw floor measured in the same run: a forced scan of a
// mixed corpus and of a link-heavy 1 MB HTML mail (read, decrypt, parse, render and check, cache
// written) against reading, decrypting, parsing and rendering the same mails without the checks
// (goal: at most 1.3); and the link search on 1 MB and 8 MB of HTML (goal: 8 MB at most 9 times
// 1 MB). The mails are sealed by the real engine under a key from an in-process key server.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "RatioReporter.h"
#include "database/DBManager.h"
#include "ferrix/KeyServer.h"
#include "mailcore/MCData.h"
#include "mailcore/MCMessageParser.h"
#include "mailcore/MCArray.h"
#include "mailcore/MCString.h"
#include "riskscanner/CEmailRiskScanner.h"
#include "runtime/CryptUtil.h"
#include "runtime/FileUtil.h"
#include "runtime/IniFile.h"
#include "runtime/Logger.h"
#include "runtime/SysUtil.h"
#include "runtime/UserPath.h"
#include "security/SecurityTool.h"
#include "store/AccountManager.h"
#include "store/CFolderManager.h"

namespace {

constexpr char kAlice[] = "alice@example.test";
constexpr char kPin[] = "pin-of-alice";
// This fixed id is what the database's callback returns, in place of the machine's own id.
constexpr char kMachineId[] = "0F8BFBFF000906EA";

// Entries are appended until the size is reached, so the result overshoots by up to one entry plus
// the closing tags. The link hosts cycle through 97 shop names.
std::string linkHeavyHtml(std::size_t size) {
  std::string html = "<html><body>";
  for (int i = 0; html.size() < size; ++i) {
    html += "<p>Item " + std::to_string(i) + "</p><a href=\"https://www.shop" + std::to_string(i % 97) +
            ".example.com/item?id=" + std::to_string(i) + "\">offer</a>\n";
  }
  return html + "</body></html>";
}

// Builds a multipart/mixed mail with boundary "b" and one HTML part. When a filename is given, it
// adds an attachment part whose base64 body is 4000 'A' characters.
std::string mail(const std::string& headers, const std::string& html, const std::string& attachment = "") {
  std::string text = headers + "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
                               "--b\r\nContent-Type: text/html; charset=utf-8\r\n\r\n" + html + "\r\n";
  if (!attachment.empty()) {
    text += "--b\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment; filename=\"" +
            attachment + "\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" + std::string(4000, 'A') + "\r\n";
  }
  return text + "--b--\r\n";
}

// A mixed corpus: plain notes, short HTML mails with a few links, mails with attachments, and
// one 1 MB HTML mail full of links.
std::vector<std::string> corpus() {
  std::vector<std::string> mails;
  const std::string from = "From: Bob <bob@mail.example.org>\r\nTo: alice@example.test\r\n";
  // Of the 20 notes, the even ones (10) get a docs link; 0, 4, 8, 12 and 16 also get a tracker
  // link and a zero-size image; 0, 3, 6, 9, 12, 15 and 18 get a .pdf.exe attachment.
  for (int i = 0; i < 20; ++i) {
    std::string html = "<p>Meeting notes " + std::to_string(i) + "</p>";
    for (int k = 0; k < 200; ++k) html += "<p>line " + std::to_string(k) + " of the notes, nothing else.</p>\n";
    if (i % 2 == 0) html += "<a href=\"https://docs.example.org/d/" + std::to_string(i) + "\">doc</a>";
    if (i % 4 == 0) html += "<a href=\"http://tracker.example.net/t\">t</a><img width=\"0\" height=\"0\">";
    mails.push_back(mail(from + "Subject: note " + std::to_string(i) + "\r\n", html,
                         i % 3 == 0 ? "report" + std::to_string(i) + ".pdf.exe" : ""));
  }
  // The 21st mail is the 1 MB link-heavy one, with a Reply-To header.
  mails.push_back(mail(from + "Reply-To: sales@shop.example.com\r\nSubject: offers\r\n", linkHeavyHtml(1 << 20)));
  return mails;
}

struct World {
  std::string root;
  std::unique_ptr<ferrix::KeyServer> server;
  AccountManager* manager = nullptr;
  std::vector<std::shared_ptr<CMail>> mails;

  World() {
    char pattern[] = "/tmp/plimo-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp");
    root = pattern;
    // The relative paths below, such as config, data and data/setup.ini, resolve inside the
    // temporary directory only because of this chdir, so it must come first.
    if (::chdir(root.c_str()) != 0) throw std::runtime_error("chdir");
    FileUtil::copyDirectory(PLIMO_STAGE_CONFIG_DIR, "config");
    FileUtil::makeDirs("data");
    assign_user_path("data");
    Logger::getInstance()->setLevel(3);
    ferrix::KeyServerOptions options;
    options.folder = root + "/server";
    server = std::make_unique<ferrix::KeyServer>(options);
    std::string error;
    // A failed start throws with the server's own error text, which stops the benchmark before
    // anything runs.
    if (!server->start(error)) throw std::runtime_error(error);
    SecurityTool::writeDefaultSetupIni("data/setup.ini");
    {
      IniFile ini("data/setup.ini");
      ini.setValue("setup", "m_IBCAddress", server->address());
      ini.save();
    }
    SecurityTool::registerMailId(kAlice, kPin);
    // Activation uses the last code the key server issued for this address and must return 1.
    if (SecurityTool::activeAndDownloadEx(server->lastCode(kAlice)) != 1) throw std::runtime_error("key download");

    auto* db = new DBManager("data", [] { return std::string(kMachineId); });
    db->VersionCheck();
    AccountRecord account;
    account.email = kAlice;
    account.display_name = kAlice;
    account.income_server = 1;
    account.isshow = 1;
    const int accountId = db->saveAccount(account);
    db->saveAccountConf({0, accountId, "SM_LOCAL_STORE_SM4KEY", SecurityTool::newLocalStoreKey(kAlice)});
    db->saveAccountConf({0, accountId, "SM_LOCAL_PRIVATE_KEY", CryptUtil::xorBase64(kPin, SysUtil::getCpuId(), true)});
    const std::string parent;
    // The inbox gets an empty store path; the path used below comes from inbox->getStorePath().
    db->addFolder(accountId, "inbox", "inbox", &parent, kFolderInbox, "");

    AccountManager::Options managerOptions;
    managerOptions.db = db;
    manager = new AccountManager(managerOptions);
    CFolderManager::FolderPtr inbox = manager->folderManagerOf(accountId)->folder("inbox");
    if (!inbox) throw std::runtime_error("no inbox");
    // Folder init must finish before the probe below, because the probe writes into the inbox's
    // store path.
    inbox->waitFolderInit();
    const std::string probe = FileUtil::joinPath(inbox->getStorePath(), "probe.eml");
    // The loop retries every 10 ms and throws after 2000 failed tries (about 20 s) if the
    // account's key never becomes usable.
    for (int tries = 0; SecurityTool::SM4CryptEncryptToFile("x", 1, kAlice, probe) != 1; ++tries) {
      if (tries > 2000) throw std::runtime_error("the account was never logged in");
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    int n = 0;
    for (const std::string& message : corpus()) {
      // Uids run "1" to "21" and name the sealed files bench1.eml to bench21.eml.
      const std::string uid = std::to_string(++n);
      const std::string file = FileUtil::joinPath(inbox->getStorePath(), "bench" + uid + ".eml");
      if (SecurityTool::SM4CryptEncryptToFile(message.data(), message.size(), kAlice, file) != 1) {
        throw std::runtime_error("seal");
      }
      MailRecord record;
      record.account_id = accountId;
      record.folder_id = inbox->id();
      record.uid = record.cuid = uid;
      record.done = 4;
      // The size is narrowed to int; the 1 MB mail fits easily.
      record.size = static_cast<int>(message.size());
      record.source_file = file;
      const int id = db->saveMailInfo(record);
      auto object = std::make_shared<CMail>(id, inbox);
      // The state 4 set here matches the record's done value of 4.
      object->setState(4, false);
      inbox->addMailObject(id, object, false, uid, uid);
      mails.push_back(object);
    }
  }
};

World& world() {
  // The instance is created once on first use and never deleted; main relies on it for cleanup.
  static World* instance = new World();
  return *instance;
}

void ForcedScanOfStoredMails(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    for (const auto& mail : w.mails) {
      // A scanner is constructed for every mail on every iteration with the flag set, so no
      // earlier scan result is reused.
      const CEmailRiskScanner scanner(mail.get(), true);
      benchmark::DoNotOptimize(scanner.riskValue());
    }
  }
}

void ReadParseRenderStoredMails(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    for (const auto& mail : w.mails) {
      // A pool per mail releases each parsed message before the next one.
      mailcore::AutoreleasePool pool;
      mailcore::MessageParser* parser = mailcore::MessageParser::messageParserWithData(mail->getMailData());
      benchmark::DoNotOptimize(parser->attachments()->count());
      benchmark::DoNotOptimize(parser->htmlRendering()->utf8().size());
    }
  }
}

void linkSearch(benchmark::State& state, std::size_t megabytes) {
  // For example, 8 << 20 is 8,388,608 bytes. The HTML is built outside the timed loop.
  const std::string html = linkHeavyHtml(megabytes << 20);
  for (auto _ : state) benchmark::DoNotOptimize(CEmailRiskScanner::findLinkHosts(html).size());
}
void LinkSearch1MB(benchmark::State& state) { linkSearch(state, 1); }
void LinkSearch8MB(benchmark::State& state) { linkSearch(state, 8); }

// Every benchmark registered through this macro reports the aggregates of 5 repetitions in
// milliseconds.
#define PLIMO_BENCH(call) call->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true)
PLIMO_BENCH(BENCHMARK(ForcedScanOfStoredMails));
PLIMO_BENCH(BENCHMARK(ReadParseRenderStoredMails));
PLIMO_BENCH(BENCHMARK(LinkSearch1MB));
PLIMO_BENCH(BENCHMARK(LinkSearch8MB));

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Building the fixture here keeps setup out of every benchmark's run, and a setup failure throws
  // before any result is printed.
  world();
  benchsupport::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.printRatio("forced scan / read+decrypt+parse+render of stored mails", "ForcedScanOfStoredMails",
                      "ReadParseRenderStoredMails", 1.3);
  reporter.printRatio("link search 8 MB / 1 MB", "LinkSearch8MB", "LinkSearch1MB", 9.0);
  // The key server is stopped before its folder under root is deleted.
  world().server->stop();
  FileUtil::deleteDirectory(world().root);
  benchmark::Shutdown();
  return 0;
}
