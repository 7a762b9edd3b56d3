// Timed driver for main.db with a large folder: stores N mails of about 8 KB (one transaction per
// 500), lists the folder's index, searches subject and sender, and loads single mails with their
// body; on an encrypted database and on an unkeyed one ("DEBUG_DB"), the best run of each, with the
// ratios and how many page encryptions each page of the stored file cost. PLIMO_SM4_REUSE=0 in the
// environment turns the cipher text reuse off.
//
// Then the search that SearchEmail runs (sender, recipients, subject, body text and attachment names
// of an account) for a subject word and for a Chinese word, median of 9, on keyed stores of 10,000 and
// 50,000 mails of which a third have attachments, beside the same search on the keyed store of the
// first part (no attachments). Goals: at 50,000 at most 6x the time at 10,000, and at most 1.5x the
// time without attachments.
//
//   dbmanager_bench [mail count] [runs of each] [runs of each search]     (defaults 50000, 2, 9)

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "database/DBManager.h"
#include "database/Sm4PageCipher.h"
#include "runtime/UserPath.h"

namespace {

using Clock = std::chrono::steady_clock;

double millisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Figures {
  double storePerSecond = 0;
  double listMs = 0;       // best of the runs
  double listFirstMs = 0;  // the first run after storing
  double searchMs = 0;     // best of the runs
  double wordMs = 0;       // SearchEmail's search for a subject word, median
  double chineseMs = 0;    // the same for a Chinese word
  std::size_t wordFound = 0;
  std::size_t chineseFound = 0;
  double byIdMs = 0;       // mean of the lookups
  std::size_t listed = 0;
  std::size_t found = 0;
  double fileMb = 0;
  double encryptionsPerPage = 0;  // while storing, per page of the file it left
  double reusedPerPage = 0;
};

constexpr double kPageSize = 4096;  // the database layer keeps SQLite's default

std::string filler(std::mt19937& random, std::size_t length) {
  static const char kWords[][9] = {"mail ",  "report ", "meeting ", "budget ", "draft ", "review ",
                                   "plimo ", "server ", "folder ",  "secure ", "notice ", "update "};
  std::string text;
  text.reserve(length + 10);
  while (text.size() < length) text += kWords[random() % 12];
  text.resize(length);
  return text;
}

MailRecord makeMail(std::mt19937& random, int n) {
  MailRecord mail;
  mail.account_id = 2;
  mail.folder_id = 1;
  mail.subject = "Subject " + std::to_string(n) + " about topic " + std::to_string(n % 1000) +
                 (n % 50 == 0 ? " 季度报告" : "");
  mail.from = "Sender " + std::to_string(n % 100) + " <sender" + std::to_string(n % 100) + "@example.com>";
  mail.to = "alice@example.com";
  char date[32];
  std::snprintf(date, sizeof date, "2024-%02d-%02d %02d:%02d:%02d", 1 + n % 12, 1 + n % 28, n % 24, n % 60,
                (n / 60) % 60);
  mail.date = date;
  mail.size = 8192;
  mail.message_id = "<" + std::to_string(n) + "@example.com>";
  mail.flag = n % 2;
  mail.isread = n % 2;
  mail.body = "<html><body><p>" + filler(random, 5800) + "</p></body></html>";
  mail.body_text = filler(random, 2000);
  mail.uid = std::to_string(100000 + n);
  mail.done = 1;
  mail.source_file = "data/alice@example.com/INBOX/" + std::to_string(n) + ".eml";
  mail.cuid = "cuid-" + std::to_string(n);
  return mail;
}

// The attachments of every third mail: two documents, and for some an inline picture.
std::vector<AttachRecord> attachmentsOf(int n, int mailId) {
  std::vector<AttachRecord> list;
  if (n % 3 != 0) return list;
  const std::string names[] = {"minutes-" + std::to_string(n) + ".pdf",
                               (n % 300 == 0 ? "报告-" : "sheet-") + std::to_string(n) + ".xlsx", "logo.png"};
  for (int i = 0; i < (n % 9 == 0 ? 3 : 2); ++i) {
    AttachRecord a;
    a.account_id = 2;
    a.folder_id = 1;
    a.email_id = mailId;
    a.name = names[i];
    a.size = 20000;
    a.suffix = i == 2 ? "image/png" : "application/octet-stream";
    a.is_inline = i == 2 ? 1 : 0;
    a.index = i;
    list.push_back(a);
  }
  return list;
}

double medianMs(std::vector<double> times) {
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

int searchRuns = 9;

// SearchEmail's search of the account for the keyword: the median of the runs, and how many it found.
double searchAsTheClientDoes(DBManager& db, const std::string& keyword, std::size_t& found) {
  static const std::vector<std::string> kColumns = {"from", "to", "cc", "subject", "body_text", "attach"};
  std::vector<double> times;
  for (int i = 0; i < searchRuns; ++i) {
    std::vector<MailRecord> mails;
    const auto start = Clock::now();
    db.searchEmail(2, 0, keyword, kColumns, false, mails);
    times.push_back(millisecondsSince(start));
    found = mails.size();
  }
  return medianMs(times);
}

Figures run(const std::string& workDir, bool keyed, int count, bool withAttachments = false) {
  Figures figures;
  std::filesystem::create_directories(workDir + "/data");
  if (::chdir(workDir.c_str()) != 0) std::exit(2);
  if (!keyed) std::ofstream("DEBUG_DB").put('\n');
  assign_user_path("data");
  DBManager db("data");
  db.VersionCheck();

  std::mt19937 random(7);
  std::vector<int> ids;
  ids.reserve(count);
  const Sm4PageCounters before = sm4PageCounters();
  const auto storeStart = Clock::now();
  for (int first = 0; first < count; first += 500) {
    DBManager::Transaction transaction(db);
    for (int n = first; n < std::min(count, first + 500); ++n) {
      ids.push_back(db.saveMailInfo(makeMail(random, n)));
      if (withAttachments && n % 3 == 0) db.saveAttachment(attachmentsOf(n, ids.back()));
    }
    transaction.commit();
  }
  figures.storePerSecond = count / (millisecondsSince(storeStart) / 1000.0);
  const Sm4PageCounters after = sm4PageCounters();
  const double pages = static_cast<double>(std::filesystem::file_size("data/main.db")) / kPageSize;
  figures.encryptionsPerPage = static_cast<double>(after.encrypted - before.encrypted) / pages;
  figures.reusedPerPage = static_cast<double>(after.reused - before.reused) / pages;

  figures.listMs = 1e9;
  for (int i = 0; i < 5; ++i) {
    std::vector<MailRecord> index;
    const auto start = Clock::now();
    db.queryMailIndexByFolder(2, 1, index);
    const double ms = millisecondsSince(start);
    if (i == 0) figures.listFirstMs = ms;
    figures.listMs = std::min(figures.listMs, ms);
    figures.listed = index.size();
  }

  figures.searchMs = 1e9;
  for (int i = 0; i < 3; ++i) {
    std::vector<MailRecord> found;
    const auto start = Clock::now();
    db.searchEmail(2, 1, "topic 77", {"subject", "from"}, false, found);
    figures.searchMs = std::min(figures.searchMs, millisecondsSince(start));
    figures.found = found.size();
  }

  figures.wordMs = searchAsTheClientDoes(db, "topic 77", figures.wordFound);
  figures.chineseMs = searchAsTheClientDoes(db, "报告", figures.chineseFound);

  std::mt19937 pick(11);
  const int lookups = 2000;
  const auto byIdStart = Clock::now();
  for (int i = 0; i < lookups; ++i) {
    MailRecord mail;
    db.queryMailByID(ids[pick() % ids.size()], mail, true);
  }
  figures.byIdMs = millisecondsSince(byIdStart) / lookups;
  figures.fileMb = std::filesystem::file_size("data/main.db") / 1048576.0;
  return figures;
}

void print(const char* name, const Figures& f) {
  std::printf("%-8s store %8.0f mails/s | list %7.2f ms (first %7.2f, %zu rows) | search %7.2f ms (%zu found) | "
              "by id %6.3f ms | file %.0f MB\n",
              name, f.storePerSecond, f.listMs, f.listFirstMs, f.listed, f.searchMs, f.found, f.byIdMs, f.fileMb);
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 50000;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 2;
  if (argc > 3) searchRuns = std::max(1, std::atoi(argv[3]));
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure as soon as it is known
  const char* reuse = std::getenv("PLIMO_SM4_REUSE");
  const bool reuseOn = reuse == nullptr || std::string(reuse) != "0";
  setSm4CiphertextReuse(reuseOn);
  char pattern[] = "/tmp/plimo-dbbench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 2;
  const std::string base = pattern;
  Figures keyed, plain;
  for (int round = 0; round < rounds; ++round) {
    // Alternate the order so that neither side always runs on a warmer or quieter machine.
    for (bool isKeyed : round % 2 == 0 ? std::vector<bool>{true, false} : std::vector<bool>{false, true}) {
      const std::string workDir = base + (isKeyed ? "/keyed" : "/plain") + std::to_string(round);
      const Figures figures = run(workDir, isKeyed, count);
      Figures& best = isKeyed ? keyed : plain;
      if (figures.storePerSecond > best.storePerSecond) best = figures;
      if (::chdir(base.c_str()) != 0) return 2;
      std::filesystem::remove_all(workDir);
    }
  }
  std::printf("main.db, %d mails of about 8 KB in one folder, best of %d runs each, cipher text reuse %s\n", count,
              rounds, reuseOn ? "on" : "off");
  print("keyed", keyed);
  print("unkeyed", plain);
  std::printf("ratio keyed/unkeyed: store %.2fx slower, list %.2fx, search %.2fx, by id %.2fx\n",
              plain.storePerSecond / keyed.storePerSecond, keyed.listMs / plain.listMs, keyed.searchMs / plain.searchMs,
              keyed.byIdMs / plain.byIdMs);
  std::printf("keyed store at %.2fx the unkeyed (goal >= 0.45); sm4 encryptions per stored page %.2f (goal <= 1.3), "
              "reused %.2f\n",
              keyed.storePerSecond / plain.storePerSecond, keyed.encryptionsPerPage, keyed.reusedPerPage);
  std::printf("goals: list <= 50 ms, search <= 500 ms, by id <= 2 ms, store >= 5000 mails/s\n");

  // SearchEmail's search with attachments in the store, keyed as the service keeps it.
  std::printf("SearchEmail (keyed, median of %d): subject word | Chinese word\n", searchRuns);
  std::printf("  %6d mails, no attachments:           %8.2f ms (%zu found) | %8.2f ms (%zu found)\n", count,
              keyed.wordMs, keyed.wordFound, keyed.chineseMs, keyed.chineseFound);
  Figures withAttachments[2];
  const int sizes[2] = {10000, 50000};
  for (int i = 0; i < 2; ++i) {
    const std::string workDir = base + "/attach" + std::to_string(sizes[i]);
    const Figures& f = withAttachments[i] = run(workDir, true, sizes[i], true);
    std::printf("  %6d mails, a third with attachments: %8.2f ms (%zu found) | %8.2f ms (%zu found)\n", sizes[i],
                f.wordMs, f.wordFound, f.chineseMs, f.chineseFound);
    if (::chdir(base.c_str()) != 0) return 2;
    std::filesystem::remove_all(workDir);
  }
  if (::chdir("/") != 0) return 2;
  std::filesystem::remove_all(base);
  const Figures& small = withAttachments[0];
  const Figures& large = withAttachments[1];
  std::printf("  50,000 / 10,000: %.2fx | %.2fx (goal <= 6); "
              "with / without attachments: %.2fx | %.2fx (goal <= 1.5%s)\n",
              large.wordMs / small.wordMs, large.chineseMs / small.chineseMs, large.wordMs / keyed.wordMs,
              large.chineseMs / keyed.chineseMs, count == sizes[1] ? "" : ", mail counts differ");
  return 0;
}
