// Timed driver for the vCard import: a phone's 2.1 file of N cards (a third with a photo of about
// 6 KB, names and notes in quoted-printable UTF-8) read into an empty address book, against storing
// the same contacts with DBManager::saveContactBatch in one transaction (the raw store floor). Also
// the same file once more into the filled book, where every card updates its stored contact.
//
//   contact_import_bench [card count]     (default 10000)

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "calendar/ContactVCard.h"
#include "calendar/VCard.h"
#include "database/DBManager.h"
#include "runtime/UserPath.h"

namespace {

using Clock = std::chrono::steady_clock;

double millisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::string photoLines(int n) {
  std::string base64;
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int i = 0; i < 6000; ++i) base64 += kAlphabet[(i * 7 + n) % 64];
  std::string lines = "PHOTO;ENCODING=BASE64;JPEG:" + base64.substr(0, 76) + "\r\n";
  for (std::size_t at = 76; at < base64.size(); at += 76) lines += " " + base64.substr(at, 76) + "\r\n";
  return lines + "\r\n";
}

std::string makeFile(int count) {
  std::string text;
  for (int n = 0; n < count; ++n) {
    const std::string name = encodeQuotedPrintable("联系人 " + std::to_string(n));
    text += "BEGIN:VCARD\r\nVERSION:2.1\r\n";
    text += "N;CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:" + name + ";;;;\r\n";
    text += "FN;CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:" + name + "\r\n";
    text += "TEL;CELL:+86 139 " + std::to_string(10000000 + n) + "\r\n";
    text += "TEL;HOME:010-" + std::to_string(60000000 + n) + "\r\n";
    text += "EMAIL;INTERNET:contact" + std::to_string(n) + "@example.com\r\n";
    text += "ORG:Example " + std::to_string(n % 50) + ";Sales\r\n";
    text += "NOTE;CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:" + encodeQuotedPrintable("备注 第一行\r\n第二行") + "\r\n";
    if (n % 3 == 0) text += photoLines(n);
    text += "END:VCARD\r\n";
  }
  return text;
}

void clearContacts(DBManager& db) {
  std::vector<ContactRecord> contacts;
  db.getContactList(contacts);
  DBManager::Transaction transaction(db);
  for (const ContactRecord& contact : contacts) db.deleteContact(contact.id);
  transaction.commit();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 10000;
  const std::string work = std::filesystem::temp_directory_path() / ("contact-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(work + "/data");
  if (::chdir(work.c_str()) != 0) return 2;
  assign_user_path("data");
  DBManager& db = *DBManager::getInstance();
  db.VersionCheck();

  const std::string path = work + "/contacts.vcf";
  std::ofstream(path, std::ios::binary) << makeFile(count);
  const double fileMb = std::filesystem::file_size(path) / 1048576.0;

  // Where the import's own time goes: reading the cards (only the mapped properties, as the import
  // does) and turning them into contacts.
  const std::string text = makeFile(count);
  const std::vector<std::string> names = {"FN", "EMAIL", "URL", "TEL", "NOTE", "ORG", "TITLE", "X-QQ", "X-WECHAT"};
  std::vector<double> parseMs;
  std::vector<double> mapMs;
  for (int run = 0; run < 5; ++run) {
    auto start = Clock::now();
    const std::vector<vCard> cards = parseVCards(text, names);
    parseMs.push_back(millisecondsSince(start));
    start = Clock::now();
    std::vector<ContactRecord> mapped;
    for (const vCard& card : cards) mapped.push_back(vCardToContact(card));
    mapMs.push_back(millisecondsSince(start));
  }

  // The floor's contacts are exactly what the import stores.
  std::vector<ContactRecord> records;
  for (const vCard& card : parseVCards(text, names)) {
    records.push_back(vCardToContact(card));
    records.back().group_id = 1;
  }

  constexpr int kRuns = 5;
  std::vector<double> importMs;
  std::vector<double> floorMs;
  double reimportMs = 0;
  for (int run = 0; run < kRuns; ++run) {
    clearContacts(db);
    auto start = Clock::now();
    importContactsFromVCard(1, path);
    importMs.push_back(millisecondsSince(start));
    if (run == 0) {
      start = Clock::now();
      importContactsFromVCard(1, path);
      reimportMs = millisecondsSince(start);
    }
    clearContacts(db);
    start = Clock::now();
    {
      DBManager::Transaction transaction(db);
      db.saveContactBatch(records);
      transaction.commit();
    }
    floorMs.push_back(millisecondsSince(start));
  }
  // The store call exactly as the database layer offers it: without a transaction of its own, each
  // insert is committed (and synced) by itself.
  clearContacts(db);
  auto start = Clock::now();
  db.saveContactBatch(records);
  const double plainFloorMs = millisecondsSince(start);
  clearContacts(db);
  importContactsFromVCard(1, path);
  std::vector<ContactRecord> stored;
  db.getContactList(stored);

  std::printf("vCard import, %d cards (a third with photos), %.1f MB, keyed main.db, median of %d runs\n", count,
              fileMb, kRuns);
  std::printf("import into an empty book:        %8.1f ms\n", median(importMs));
  std::printf("of it: reading the cards %.1f ms, making the contacts %.1f ms\n", median(parseMs), median(mapMs));
  std::printf("floor saveContactBatch (1 txn):   %8.1f ms\n", median(floorMs));
  std::printf("ratio import/floor: %.2f (goal <= 2.0)\n", median(importMs) / median(floorMs));
  std::printf("saveContactBatch as offered (a commit per contact, one run): %.1f ms, ratio import/that %.3f\n",
              plainFloorMs, median(importMs) / plainFloorMs);
  std::printf("same file again (every card updates its contact): %.1f ms\n", reimportMs);
  std::printf("contacts stored: %zu\n", stored.size());
  std::filesystem::remove_all(work);
  return stored.size() == static_cast<std::size_t>(count) ? 0 : 1;
}
