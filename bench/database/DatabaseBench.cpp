// Cost of the sm4 page cipher: a mail-like table of 100,000 rows of about 1 KB inserted in one
// transaction, then the newest 200 mails of a folder read by date, keyed against the same build
// without a key. Prints the times, the encrypted/plain ratios and how many page encryptions each page
// of the stored file cost. PLIMO_SM4_REUSE=0 in the environment turns the cipher text reuse off.
//
// Usage: database_bench [rows] [rounds] [folder for the files]

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "database/CppSQLite3.h"
#include "database/Sm4PageCipher.h"

namespace {

using Clock = std::chrono::steady_clock;

const char kKey[] = "5c0f7e1d9a2b4c6e8f0a1b3c5d7e9f10";

struct Timings {
  double insertMs = 0;
  double insertNoCheckpointMs = 0;  // the same with the WAL checkpoint left out of the commit
  double readWarmMs = 0;  // same connection, pages in its cache (the service keeps one connection)
  double readColdMs = 0;  // first read of a new connection: every page comes from the file
  double openMs = 0;      // opening and keying that connection
  double encryptionsPerPage = 0;  // page encryptions of the insert per page of the file it left
  double reusedPerPage = 0;       // encryptions answered with remembered cipher text, likewise
};

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void configure(CppSQLite3DB& db) {
  db.execDML("PRAGMA journal_mode = WAL;");
  db.execDML("PRAGMA cache_size = 4000;");
  db.execDML("PRAGMA synchronous = FULL;");
}

void open(CppSQLite3DB& db, const std::string& path, bool keyed) {
  db.open(path.c_str());
  if (keyed) db.setKey(kKey);
  configure(db);
}

void createSchema(CppSQLite3DB& db) {
  db.execDML(
      "CREATE TABLE t_email(id INTEGER PRIMARY KEY AUTOINCREMENT, account_id INTEGER, folder_id INTEGER, "
      "uid TEXT, msgid TEXT, subject TEXT, mail_from TEXT, mail_to TEXT, cc TEXT, date INTEGER, size INTEGER, "
      "isread INTEGER, flag INTEGER, summary TEXT, path TEXT);"
      "CREATE INDEX idx_email_folder_date ON t_email(folder_id, date);");
}

void insertRows(CppSQLite3DB& db, int rows) {
  const std::string summary(640, 's');
  db.execDML("BEGIN;");
  CppSQLite3Statement insert = db.compileStatement(
      "INSERT INTO t_email(account_id, folder_id, uid, msgid, subject, mail_from, mail_to, cc, date, size, isread, "
      "flag, summary, path) VALUES(1, ?, ?, ?, ?, ?, ?, ?, ?, ?, 0, 0, ?, ?)");
  for (int i = 0; i < rows; ++i) {
    const std::string n = std::to_string(i);
    const std::string uid = "uid-" + n;
    const std::string msgid = "<" + n + ".20261214@mail.example.cn>";
    const std::string subject = "Quarterly report and meeting minutes, revision " + n;
    const std::string path = "data_0123456789abcdef/store/1/" + std::string(20 - n.size(), '0') + n + ".eml";
    insert.bind(1, 1 + i % 8);
    insert.bind(2, uid.c_str());
    insert.bind(3, msgid.c_str());
    insert.bind(4, subject.c_str());
    insert.bind(5, "Zhang San <zhang.san@mail.example.cn>");
    insert.bind(6, "Li Si <li.si@mail.example.cn>, Wang Wu <wang.wu@mail.example.cn>");
    insert.bind(7, "team-all@mail.example.cn");
    // Dates not in insertion order, as mail arrives from several folders and servers.
    insert.bind(8, 1700000000 + static_cast<int>((static_cast<long long>(i) * 7919) % rows) * 60);
    insert.bind(9, 20000 + i % 5000);
    insert.bind(10, summary.c_str());
    insert.bind(11, path.c_str());
    insert.execDML();
  }
  insert.finalize();
  db.execDML("COMMIT;");
}

double pageSize(CppSQLite3DB& db) {
  CppSQLite3Query q = db.execQuery("PRAGMA page_size");
  return q.getIntField(0);
}

int readNewest(CppSQLite3DB& db) {
  CppSQLite3Query q = db.execQuery(
      "SELECT id, uid, subject, mail_from, mail_to, date, size, isread, summary, path FROM t_email "
      "WHERE folder_id = 3 ORDER BY date DESC LIMIT 200");
  int count = 0;
  for (; !q.eof(); q.nextRow()) count += q.getStringField(8)[0] == 's' ? 1 : 0;
  return count;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void removeDatabase(const std::string& path) {
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
}

// In WAL mode the codec transforms each page three times: encrypted into the WAL, then decrypted and
// encrypted again by the checkpoint that the commit runs. This run shows the part of the first.
double insertWithoutCheckpoint(const std::string& folder, bool keyed, int rows) {
  const std::string path = folder + (keyed ? "/sm4-nockpt.db" : "/plain-nockpt.db");
  removeDatabase(path);
  CppSQLite3DB db;
  open(db, path, keyed);
  db.execDML("PRAGMA wal_autocheckpoint = 0;");
  createSchema(db);
  const auto start = Clock::now();
  insertRows(db, rows);
  const double ms = msSince(start);
  db.close();
  removeDatabase(path);
  return ms;
}

Timings runOnce(const std::string& folder, bool keyed, int rows) {
  const std::string path = folder + (keyed ? "/sm4.db" : "/plain.db");
  removeDatabase(path);
  Timings t;
  t.insertNoCheckpointMs = insertWithoutCheckpoint(folder, keyed, rows);
  {
    CppSQLite3DB db;
    open(db, path, keyed);
    createSchema(db);
    const Sm4PageCounters before = sm4PageCounters();
    auto start = Clock::now();
    insertRows(db, rows);
    t.insertMs = msSince(start);
    const Sm4PageCounters after = sm4PageCounters();
    const double pages = static_cast<double>(std::filesystem::file_size(path)) /
                         pageSize(db);
    t.encryptionsPerPage = static_cast<double>(after.encrypted - before.encrypted) / pages;
    t.reusedPerPage = static_cast<double>(after.reused - before.reused) / pages;

    readNewest(db);  // the first read after the insert fills the cache as the service's would
    // Single reads take a tenth of a millisecond: the median of many resists other load on the machine.
    std::vector<double> reads;
    for (int i = 0; i < 200; ++i) {
      start = Clock::now();
      if (readNewest(db) != 200) std::fprintf(stderr, "the read missed rows\n");
      reads.push_back(msSince(start));
    }
    t.readWarmMs = median(reads);
  }
  std::vector<double> reads, opens;
  for (int i = 0; i < 15; ++i) {
    auto start = Clock::now();
    CppSQLite3DB db;
    open(db, path, keyed);
    opens.push_back(msSince(start));
    start = Clock::now();
    readNewest(db);
    reads.push_back(msSince(start));
  }
  t.readColdMs = median(reads);
  t.openMs = median(opens);
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  const int rows = argc > 1 ? std::max(1000, std::atoi(argv[1])) : 100000;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const char* reuse = std::getenv("PLIMO_SM4_REUSE");
  const bool reuseOn = reuse == nullptr || std::string(reuse) != "0";
  setSm4CiphertextReuse(reuseOn);
  std::string folder;
  if (argc > 3) {
    folder = argv[3];
  } else {
    char pattern[] = "/tmp/plimo-dbbench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return 1;
    folder = pattern;
  }
  try {
    std::vector<double> insertPlain, insertSm4, bareInsertPlain, bareInsertSm4, warmPlain, warmSm4, coldPlain,
        coldSm4, openPlain, openSm4, encryptions, reused;
    for (int round = 0; round < rounds; ++round) {
      // Alternate the order so that neither side always runs on a warmer machine.
      for (bool keyed : round % 2 == 0 ? std::vector<bool>{false, true} : std::vector<bool>{true, false}) {
        const Timings t = runOnce(folder, keyed, rows);
        (keyed ? insertSm4 : insertPlain).push_back(t.insertMs);
        (keyed ? bareInsertSm4 : bareInsertPlain).push_back(t.insertNoCheckpointMs);
        (keyed ? warmSm4 : warmPlain).push_back(t.readWarmMs);
        (keyed ? coldSm4 : coldPlain).push_back(t.readColdMs);
        (keyed ? openSm4 : openPlain).push_back(t.openMs);
        if (keyed) {
          encryptions.push_back(t.encryptionsPerPage);
          reused.push_back(t.reusedPerPage);
        }
      }
    }
    const auto report = [](const char* what, const std::vector<double>& plain, const std::vector<double>& sm4,
                           double goal) {
      const double p = median(plain), e = median(sm4);
      std::printf("%-34s plain %9.3f ms   sm4 %9.3f ms   ratio %5.2f x", what, p, e, e / p);
      if (goal > 0) std::printf(" (goal <= %.1f x)", goal);
      std::printf("\n");
    };
    std::printf("rows %d, rounds %d (medians), files in %s, cipher text reuse %s\n", rows, rounds, folder.c_str(),
                reuseOn ? "on" : "off");
    report("insert in one transaction", insertPlain, insertSm4, 2.6);
    report("  the same, checkpoint deferred", bareInsertPlain, bareInsertSm4, 3.0);
    report("newest 200 by date, warm cache", warmPlain, warmSm4, 1.5);
    report("newest 200 by date, new connection", coldPlain, coldSm4, 1.5);
    report("  opening and keying it", openPlain, openSm4, 0);
    std::printf("insert: sm4 encryptions per stored page %.2f (goal <= 1.3), reused %.2f\n", median(encryptions),
                median(reused));
  } catch (const CppSQLite3Exception& e) {
    std::fprintf(stderr, "%s\n", e.errorMessage());
    return 1;
  }
  if (argc <= 3) std::filesystem::remove_all(folder);
  return 0;
}
