#pragma once
// Fixtures for the address book tests: main.db of the process (DBManager::getInstance) in a private
// working directory, emptied of contacts and extra groups before each test.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "database/DBRecords.h"

namespace contacttest {

// The folder of the hand-written vCard files.
std::string fixture(const std::string& name);

class AddressBookTest : public ::testing::Test {
 protected:
  void SetUp() override;

  // Every stored contact, in row order.
  static std::vector<ContactRecord> stored();
  // The id of a new group of that name.
  static int newGroup(const std::string& name);
  // The working directory of the test process (holds "data").
  static const std::string& workDir();
};

ContactRecord makeContact(const std::string& name, const std::string& email, int group = 1);

// All twelve fields in one line, for readable comparisons.
std::string describe(const ContactRecord& contact);

}  // namespace contacttest
