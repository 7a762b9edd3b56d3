// Built without a path to libzolpex.so: the page cipher cannot be made, so no key can be set, and the
// process goes on.

#include <gtest/gtest.h>

#include "support/TestSupport.h"
#include "database/CppSQLite3.h"
#include "database/Sm4PageCipher.h"

namespace {

TEST(Sm4WithoutLibrary, KeyCannotBeSet) {
  testsupport::TempDir dir;
  CppSQLite3DB db;
  db.open((dir / "main.db").c_str());
  try {
    db.setKey("a key");
    FAIL() << "key set without the crypto library";
  } catch (const CppSQLite3Exception& e) {
    EXPECT_STREQ(e.errorMessage(), "CPPSQLITE_ERROR[1000]: Can't set password");
  }
  EXPECT_EQ(AllocateSm4Cipher(nullptr), nullptr);
  // The connection itself stays usable.
  EXPECT_EQ(db.execDML("CREATE TABLE t(x); INSERT INTO t VALUES(1);"), 1);
}

}  // namespace
