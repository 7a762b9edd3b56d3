// The address book where threads meet: the first use of the manager, imports and mail contacts at
// the same time on one database.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ContactTestSupport.h"
#include "calendar/ContactManager.h"
#include "calendar/ContactVCard.h"
#include "support/TestSupport.h"

namespace {

// Reuses the shared fixture, so the test starts with no contacts and runs against the process-wide
// manager.
class ContactThreadTest : public contacttest::AddressBookTest {};

// Four importer threads and four mail threads start together, so the first calls to
// ContactManager::getInstance and the writes to one database overlap.
TEST_F(ContactThreadTest, ImportsAndMailContactsAtOnce) {
  testsupport::TempDir files;
  constexpr int kThreads = 4;
  constexpr int kCards = 50;
  std::vector<std::string> paths;
  for (int t = 0; t < kThreads; ++t) {
    std::string text;
    for (int i = 0; i < kCards; ++i) {
      // The "thread-card" id makes every name and address distinct, so no entry can merge with
      // another and the expected count holds.
      const std::string id = std::to_string(t) + "-" + std::to_string(i);
      text += "BEGIN:VCARD\r\nVERSION:2.1\r\nFN:Card " + id + "\r\nEMAIL:card" + id + "@example.com\r\nEND:VCARD\r\n";
    }
    paths.push_back(files / ("cards" + std::to_string(t) + ".vcf"));
    testsupport::writeFile(paths.back(), text);
  }
  std::set<ContactManager*> instances;
  // Importers fill the even slots and mail threads the odd ones; each thread writes only its own
  // slot, so no lock is needed before the joins.
  std::vector<ContactManager*> seen(2 * kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      seen[2 * t] = ContactManager::getInstance();
      importContactsFromVCard(1, paths[t]);
    });
    threads.emplace_back([&, t] {
      seen[2 * t + 1] = ContactManager::getInstance();
      for (int i = 0; i < kCards; ++i) {
        MailRecord mail;
        mail.to =
            "Mail " + std::to_string(t) + " <mail" + std::to_string(t) + "-" + std::to_string(i) + "@example.com>";
        ContactManager::getInstance()->addMailContacts(mail);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // The set collapses equal pointers, so size 1 means all eight threads got the same instance.
  instances.insert(seen.begin(), seen.end());
  EXPECT_EQ(instances.size(), 1u);
  // 2 × 4 × 50 = 400 rows: 200 imported cards plus 200 mail contacts.
  EXPECT_EQ(stored().size(), static_cast<std::size_t>(2 * kThreads * kCards));
}

}  // namespace
