// The sm4 page cipher: on-disk layout, keys, page sizes, the whole-page path and failure handling.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstring>
#include <string>
#include <vector>

#include "DatabaseTestSupport.h"
#include "support/TestSupport.h"
#include "database/CppSQLite3.h"
#include "database/Sm4PageCipher.h"
#include "zolpex/zolpex.h"

namespace {

using testsupport::readFile;
using testsupport::TempDir;

const char kKey[] = "3f9a0c5e-secret-key";
// The tests search raw file and WAL bytes for this text. Finding it would mean a page reached disk
// unencrypted.
const char kMarker[] = "PLAINTEXT-MARKER-7d1e";


// Each row's subject is the marker, a space and the loop index, so row id 7 holds "... 6". Each
// body is the 21-byte marker plus 900 'b's, 921 bytes in all, the length that RoundTrip counts.
void fillTable(CppSQLite3DB& db, int rows) {
  db.execDML("CREATE TABLE IF NOT EXISTS mail(id INTEGER PRIMARY KEY, subject TEXT, body TEXT)");
  CppSQLite3Statement insert = db.compileStatement("INSERT INTO mail(subject, body) VALUES(?, ?)");
  const std::string body = std::string(kMarker) + std::string(900, 'b');
  for (int i = 0; i < rows; ++i) {
    const std::string subject = std::string(kMarker) + " " + std::to_string(i);
    insert.bind(1, subject.c_str());
    insert.bind(2, body.c_str());
    insert.execDML();
  }
}

// A closed database file of the given rows, keyed with kKey unless key says otherwise.
void writeDatabase(const std::string& path, int rows, const std::string& key = kKey) {
  // The connection closes when it goes out of scope at the end of the function, so callers read a
  // finished file.
  CppSQLite3DB db;
  dbtest::openDatabase(db, path, key);
  fillTable(db, rows);
}

int countRows(CppSQLite3DB& db) { return dbtest::scalar(db, "SELECT count(*) FROM mail"); }

bool contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

TEST(Sm4Cipher, RegisteredAsDefaultCipherFive) {
  ASSERT_EQ(registerSm4Cipher(), SQLITE_OK);
  ASSERT_EQ(registerSm4Cipher(), SQLITE_OK);  // once only
  // Index 5 equals the cipher count, so sm4 is the last cipher registered. Passing -1 to the
  // config calls reads a setting without changing it, which is how the defaults are checked.
  EXPECT_EQ(sqlite3mc_cipher_index("sm4"), 5);
  EXPECT_EQ(sqlite3mc_cipher_count(), 5);
  EXPECT_EQ(sqlite3mc_config(nullptr, "cipher", -1), 5);
  EXPECT_EQ(sqlite3mc_config(nullptr, "default:cipher", -1), 5);
  EXPECT_EQ(sqlite3mc_config_cipher(nullptr, "sm4", "legacy", -1), 0);
  EXPECT_EQ(sqlite3mc_config_cipher(nullptr, "sm4", "legacy_page_size", -1), 4096);
  EXPECT_EQ(sqlite3mc_config_cipher(nullptr, "sm4", "max:legacy_page_size", -1), 65536);
  const char* names[] = {"aes128cbc", "aes256cbc", "chacha20", "sqlcipher", "sm4"};
  for (int i = 0; i < 5; ++i) EXPECT_STREQ(sqlite3mc_cipher_name(i + 1), names[i]);
}

TEST(Sm4Cipher, KeyDerivationMatchesTheAes128Scheme) {
  const std::pair<std::string, std::string> pinned[] = {
      {"abc", "bae21ad7ae2ac32a392167c5aa215542"},
      {"", "1ed0b3d11eb935d323e975766e80cc70"},
  };
  for (const auto& [password, expected] : pinned) {
    unsigned char key[kSm4PageKeyLength];
    deriveSm4PageKey(password.data(), static_cast<int>(password.size()), key);
    EXPECT_EQ(testsupport::toHex(key, sizeof key), expected) << '"' << password << '"';
  }
  // Only the first 32 bytes of a key text count.
  const std::string longKey(40, 'k');
  // The two derivations differ only in bytes 32 to 39 of the key text, so equal 16-byte keys show
  // that those bytes are ignored.
  unsigned char a[kSm4PageKeyLength], b[kSm4PageKeyLength];
  deriveSm4PageKey(longKey.data(), 40, a);
  deriveSm4PageKey(longKey.data(), 32, b);
  EXPECT_EQ(testsupport::toHex(a, 16), testsupport::toHex(b, 16));
}

TEST(Sm4Cipher, KeyedWalDatabaseRoundTripsWithoutPlaintextOnDisk) {
  TempDir dir;
  const std::string path = dir / "main.db";
  CppSQLite3DB db;
  dbtest::openDatabase(db, path, kKey);
  db.execDML("PRAGMA journal_mode = WAL;");
  fillTable(db, 50);
  EXPECT_EQ(countRows(db), 50);

  // The WAL still holds the pages while the connection is open.
  const std::string wal = readFile(path + "-wal");
  // A WAL larger than one page shows that the committed pages sit in the WAL, and they are checked
  // there before any checkpoint.
  ASSERT_GT(wal.size(), 4096u);
  EXPECT_FALSE(contains(wal, kMarker));
  EXPECT_FALSE(contains(readFile(path), kMarker));

  // A second connection with the right key reads what the first wrote.
  CppSQLite3DB second;
  dbtest::openDatabase(second, path, kKey);
  EXPECT_EQ(countRows(second), 50);
  CppSQLite3Query q = second.execQuery("SELECT subject FROM mail WHERE id = 7");
  EXPECT_EQ(std::string(q.getStringField(0)), std::string(kMarker) + " 6");
  q.finalize();
  // Closing both connections lets the last close checkpoint the WAL into the main file, so the
  // checks below read the final pages.
  second.close();
  db.close();

  const std::string file = readFile(path);
  EXPECT_FALSE(contains(file, kMarker));
  ASSERT_GE(file.size(), 4096u);
  const auto* page1 = reinterpret_cast<const unsigned char*>(file.data());
  // Page 1 does not start with the SQLite magic text, so its first 16 bytes are encrypted even
  // though bytes 16 to 23 are written in the clear.
  EXPECT_NE(std::memcmp(page1, "SQLite format 3", 16), 0);
  // Page size 4096 (16, 0), WAL format versions (2, 2), no reserved bytes, fractions 64, 32, 32.
  EXPECT_EQ(testsupport::toHex(page1 + 16, 8), "1000020200402020");

  CppSQLite3DB reopened;
  dbtest::openDatabase(reopened, path, kKey);
  EXPECT_EQ(countRows(reopened), 50);
}

TEST(Sm4Cipher, WrongKeyOrNoKeyIsNotADatabase) {
  TempDir dir;
  const std::string path = dir / "main.db";
  writeDatabase(path, 5);
  // The empty key opens the file without setting a key. Both cases must fail on the first read.
  for (const std::string key : {"another key", ""}) {
    CppSQLite3DB db;
    dbtest::openDatabase(db, path, key);
    try {
      countRows(db);
      ADD_FAILURE() << "read with key '" << key << "'";
    } catch (const CppSQLite3Exception& e) {
      EXPECT_EQ(e.errorCode(), SQLITE_NOTADB);
      EXPECT_STREQ(e.errorMessage(), "UNKNOWN_ERROR[26]: file is not a database");
    }
    // After the thrown error, no prepared statement is left behind on the connection.
    EXPECT_EQ(dbtest::openStatements(db), 0);
  }
}

class Sm4PageSizes : public ::testing::TestWithParam<int> {};

TEST_P(Sm4PageSizes, RoundTrip) {
  const int pageSize = GetParam();
  TempDir dir;
  const std::string path = dir / "sized.db";
  {
    CppSQLite3DB db;
    dbtest::openDatabase(db, path, kKey);
    // The page size is set before WAL mode and before the first table, because SQLite ignores a
    // new page size once the file has content or is in WAL mode.
    db.execDML(("PRAGMA page_size = " + std::to_string(pageSize) + ";").c_str());
    db.execDML("PRAGMA journal_mode = WAL;");
    fillTable(db, 120);
  }
  const std::string file = readFile(path);
  ASSERT_GE(file.size(), static_cast<size_t>(pageSize));
  const auto* page1 = reinterpret_cast<const unsigned char*>(file.data());
  // Bytes 16 and 17 hold the page size big-endian, with 1 standing for 65536. For 4096 (0x10,
  // 0x00) the expression gives 0x10 << 8 = 4096. For 65536 (0x00, 0x01) it gives 1 << 16 = 65536.
  // This works because byte 17 is zero for every other size.
  EXPECT_EQ((page1[16] << 8) | (page1[17] << 16), pageSize);
  EXPECT_FALSE(contains(file, kMarker));

  CppSQLite3DB db;
  dbtest::openDatabase(db, path, kKey);
  EXPECT_EQ(dbtest::scalar(db, "PRAGMA page_size"), pageSize);
  EXPECT_EQ(countRows(db), 120);
  // 921 is the marker's 21 bytes plus 900 'b's. Every body must come back at its full length.
  EXPECT_EQ(dbtest::scalar(db, "SELECT count(*) FROM mail WHERE length(body) = 921"), 120);
  CppSQLite3Query check = db.execQuery("PRAGMA integrity_check");
  EXPECT_STREQ(check.getStringField(0), "ok");
}

INSTANTIATE_TEST_SUITE_P(AllSizes, Sm4PageSizes, ::testing::Values(512, 1024, 2048, 4096, 8192, 16384, 32768, 65536));

// Encrypts every page of a clear database file whole, as older files were written.
std::string encryptWholePages(const std::string& plain, int pageSize, const char* keyText) {
  // The buffer is zeroed before the key is derived into it. The key-length argument is the same
  // 128 the cipher object carries. Each page is encrypted in place, with input and output in the
  // same buffer and the length used for both directions. This relies on the clear file being a
  // whole number of pages.
  unsigned char key[128] = {};
  deriveSm4PageKey(keyText, static_cast<int>(std::strlen(keyText)), key);
  std::string out = plain;
  for (size_t offset = 0; offset < out.size(); offset += static_cast<size_t>(pageSize)) {
    auto* page = reinterpret_cast<unsigned char*>(&out[offset]);
    unsigned int length = static_cast<unsigned int>(pageSize);
    EXPECT_EQ(GMCryptEncrypt(ZOLPEX_ALG_SM4_CBC, key, 128, nullptr, 0, page, &length, page, length, 1), ZOLPEX_OK);
  }
  return out;
}

TEST(Sm4Cipher, PageOneEncryptedWholeIsDecryptedFromByteZero) {
  TempDir dir;
  const std::string plainPath = dir / "plain.db";
  // An empty key writes an ordinary unencrypted file, which is then encrypted by hand below.
  writeDatabase(plainPath, 30, "");
  const std::string plain = readFile(plainPath);
  const std::string old = encryptWholePages(plain, 4096, kKey);
  // Bytes 16-23 of such a page 1 are cipher text and fail the clear-header test.
  ASSERT_NE(old.substr(16, 8), plain.substr(16, 8));
  const std::string oldPath = dir / "old.db";
  testsupport::writeFile(oldPath, old);

  CppSQLite3DB db;
  dbtest::openDatabase(db, oldPath, kKey);
  // Reading all 30 rows with the key shows that a page 1 whose header is not clear is decrypted
  // from byte 0, as a whole page.
  EXPECT_EQ(countRows(db), 30);
  CppSQLite3Query q = db.execQuery("SELECT subject FROM mail WHERE id = 30");
  EXPECT_EQ(std::string(q.getStringField(0)), std::string(kMarker) + " 29");
}

// A cipher object made the way the codec makes one, freed with the codec's call.
struct CipherHolder {
  // AllocateSm4Cipher returns an untyped pointer, which is cast to the concrete cipher so the
  // tests can set its key and transforms directly.
  Sm4PageCipher* cipher = static_cast<Sm4PageCipher*>(AllocateSm4Cipher(nullptr));
  ~CipherHolder() { FreeSm4Cipher(cipher); }
};

TEST(Sm4Cipher, PageOneLayout) {
  CipherHolder holder;
  ASSERT_NE(holder.cipher, nullptr);
  EXPECT_EQ(holder.cipher->keyLength, 128);
  EXPECT_EQ(holder.cipher->legacyPageSize, 4096);
  deriveSm4PageKey("abc", 3, holder.cipher->key);

  std::vector<unsigned char> plain(4096);
  // The i × 13 + 1 pattern makes neighbouring bytes differ, so a misplaced piece of cipher text
  // shows up in the comparisons. The magic text and header are then written over the start.
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<unsigned char>(i * 13 + 1);
  std::memcpy(plain.data(), "SQLite format 3", 16);
  // These are SQLite header bytes 16 to 23: page size 4096, read and write versions 1, no reserved
  // bytes, and the fractions 64, 32 and 32.
  const unsigned char header[8] = {0x10, 0x00, 0x01, 0x01, 0x00, 0x40, 0x20, 0x20};
  std::memcpy(plain.data() + 16, header, 8);

  std::vector<unsigned char> page = plain;
  ASSERT_EQ(EncryptSm4Page(holder.cipher, 1, page.data(), 4096, 0), SQLITE_OK);

  // The expected pieces, made with the library directly.
  auto encrypt = [&](const unsigned char* in, unsigned int length) {
    std::vector<unsigned char> out(length);
    unsigned int written = length;
    EXPECT_EQ(GMCryptEncrypt(ZOLPEX_ALG_SM4_CBC, holder.cipher->key, 128, nullptr, 0, out.data(), &written, in, length, 1),
              ZOLPEX_OK);
    return out;
  };
  // The first 16 bytes and the remaining 4080 bytes are encrypted separately.
  const std::vector<unsigned char> head = encrypt(plain.data(), 16);
  const std::vector<unsigned char> tail = encrypt(plain.data() + 16, 4096 - 16);
  // On disk, bytes 0 to 7 are the first 8 bytes of the head's cipher text and bytes 8 to 15 are
  // the first 8 bytes of the tail's. Bytes 16 to 23 keep the clear header, and the tail's
  // remaining cipher text follows from byte 24. Moving those 8 tail bytes forward is what frees
  // room for the clear header.
  EXPECT_EQ(testsupport::toHex(page.data(), 8), testsupport::toHex(head.data(), 8));
  EXPECT_EQ(testsupport::toHex(page.data() + 8, 8), testsupport::toHex(tail.data(), 8));
  EXPECT_EQ(testsupport::toHex(page.data() + 16, 8), testsupport::toHex(header, 8));
  EXPECT_EQ(testsupport::toHex(page.data() + 24, 4096 - 24), testsupport::toHex(tail.data() + 8, 4096 - 24));

  ASSERT_EQ(DecryptSm4Page(holder.cipher, 1, page.data(), 4096, 0, 1), SQLITE_OK);
  EXPECT_EQ(page, plain);

  // Other pages are the encryption of the whole page.
  page = plain;
  ASSERT_EQ(EncryptSm4Page(holder.cipher, 2, page.data(), 4096, 0), SQLITE_OK);
  // Any page other than page 1 must equal one encryption of all 4096 bytes.
  EXPECT_EQ(page, encrypt(plain.data(), 4096));
}

// Reports a library failure.
int failingTransform(int, const unsigned char*, unsigned int, const unsigned char*, unsigned int, unsigned char*,
                     unsigned int*, const unsigned char*, unsigned int, int) {
  return ZOLPEX_ERR_CRYPTO;
}

// Claims success but reports 16 bytes fewer than it was given, so the output would be short of a
// whole page.
int shortTransform(int, const unsigned char*, unsigned int, const unsigned char*, unsigned int, unsigned char*,
                   unsigned int* outLen, const unsigned char*, unsigned int inLen, int) {
  *outLen = inLen - 16;
  return ZOLPEX_OK;
}

TEST(Sm4Cipher, FailedTransformationIsAnErrorNotAnAbort) {
  CipherHolder holder;
  ASSERT_NE(holder.cipher, nullptr);
  std::vector<unsigned char> page(4096, 7);
  // Both broken transforms are installed for encryption and decryption. Each must turn into
  // SQLITE_ERROR rather than end the process.
  for (Sm4Transform broken : {&failingTransform, &shortTransform}) {
    holder.cipher->encrypt = broken;
    holder.cipher->decrypt = broken;
    EXPECT_EQ(EncryptSm4Page(holder.cipher, 2, page.data(), 4096, 0), SQLITE_ERROR);
    EXPECT_EQ(DecryptSm4Page(holder.cipher, 1, page.data(), 4096, 0, 1), SQLITE_ERROR);
  }
  // Lengths no SQLite page has are refused before the library is asked.
  EXPECT_EQ(EncryptSm4Page(holder.cipher, 2, page.data(), 1000, 0), SQLITE_CORRUPT);
  EXPECT_EQ(DecryptSm4Page(holder.cipher, 2, page.data(), 16, 0, 1), SQLITE_CORRUPT);
}

TEST(Sm4Cipher, DamagedPageSizeInTheClearHeaderIsAnError) {
  TempDir dir;
  const std::string path = dir / "damaged.db";
  writeDatabase(path, 40);
  std::string file = readFile(path);
  // Claim 65536-byte pages in the clear header of a file written with 4096.
  file[16] = 0;
  file[17] = 1;
  testsupport::writeFile(path, file);
  CppSQLite3DB db;
  dbtest::openDatabase(db, path, kKey);
  // Either statement may be the one that throws. The test only requires that some error surfaces.
  EXPECT_THROW(
      {
        countRows(db);
        CppSQLite3Query q = db.execQuery("SELECT max(length(body)) FROM mail");
      },
      CppSQLite3Exception);
  // The failed query must not leave its statement open on the connection.
  EXPECT_EQ(dbtest::openStatements(db), 0);
}

}  // namespace
