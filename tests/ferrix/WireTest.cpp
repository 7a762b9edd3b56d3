// The line protocol's encoding, the key file's sealing and the key server's answers, below the C calls.
#include "FerrixTestSupport.h"
#include "ferrix/KeyFile.h"
#include "ferrix/KeyServer.h"
#include "ferrix/Wire.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

// Each text must encode to a string with no space, CR or LF, so it fits in one space-separated
// word of a protocol line, and must decode back byte for byte. The texts include the empty string,
// CR LF, multibyte UTF-8 and the bytes 0x01 and 0xff.
TEST(Wire, PercentEncodingKeepsEveryByteInOneWord) {
  const std::vector<std::string> texts = {"", "plain@example.com", "two words", "100%", "a\r\nb", "中文", "\x01\xff"};
  for (const auto& text : texts) {
    const std::string encoded = ferrix::percentEncode(text);
    EXPECT_EQ(std::string::npos, encoded.find_first_of(" \r\n")) << text;
    std::string decoded;
    ASSERT_TRUE(ferrix::percentDecode(encoded, decoded));
    EXPECT_EQ(text, decoded);
  }
  std::string out;
  // A truncated escape ("%" or "%4") or non-hex digits ("%zz") must make percentDecode return
  // false.
  for (const char* bad : {"%", "%4", "%zz"}) EXPECT_FALSE(ferrix::percentDecode(bad, out)) << bad;
}

TEST(Wire, RepliesAndEndpoints) {
  ferrix::Reply reply;
  // The words of an "+OK" reply are percent-decoded one by one, so "a%20b c" yields the two words
  // "a b" and "c".
  ASSERT_TRUE(ferrix::parseReply("+OK a%20b c", reply));
  EXPECT_TRUE(reply.ok);
  EXPECT_EQ((std::vector<std::string>{"a b", "c"}), reply.words);
  ASSERT_TRUE(ferrix::parseReply("-ERR 20020 unknown%20user", reply));
  EXPECT_EQ(20020, reply.code);
  EXPECT_EQ("unknown user", reply.text);
  // The prefix must be exactly "+OK" or "-ERR", and an error must carry a numeric code. Codes
  // beyond 32 bits are refused rather than truncated: 4294967296 is 2^32, which would wrap to 0,
  // and 4294967297 would wrap to 1.
  for (const char* bad : {"", "OK", "-ERR", "-ERR x y", "-ERR 1 looks like success", "+OKAY",
                          "-ERR 4294967297 wraps to success", "-ERR 4294967296 wraps to zero",
                          "-ERR 99999999999999999999 too long"}) {
    EXPECT_FALSE(ferrix::parseReply(bad, reply)) << bad;
  }

  struct Case {
    const char* address;
    bool ok;
    const char* host;
    int port;
  };
  const Case cases[] = {{"127.0.0.1:9000", true, "127.0.0.1", 9000},
                        {"keys.example.com", true, "keys.example.com", ferrix::kDefaultKeyServerPort},
                        {"https://10.0.0.1:5000:443", true, "10.0.0.1", 5000},
                        {"http://h:81/path", true, "h", 81},
                        {"", false, "", 0},
                        {"h:0", false, "", 0},
                        {"h:70000", false, "", 0},
                        {"h:8x", false, "", 0}};
  for (const auto& c : cases) {
    ferrix::Endpoint endpoint;
    ASSERT_EQ(c.ok, ferrix::parseEndpoint(c.address, endpoint)) << c.address;
    // The fields of a refused endpoint are not checked.
    if (!c.ok) continue;
    EXPECT_EQ(c.host, endpoint.host);
    EXPECT_EQ(c.port, endpoint.port);
  }
}

TEST(KeyFile, SealTellsWrongSecretFromDamage) {
  ferrix::KeyRecord record;
  record.identity = "ALICE@EXAMPLE.COM";
  record.issuer = "KGC-1";
  record.notBefore = 1;
  record.notAfter = 2;
  record.scalar = ferrix::sm2ScalarForIdentity(ferrix::Bytes(32, 7), record.identity);
  ASSERT_EQ(32u, record.scalar.size());
  // The record is sealed under "pin" with 1000 iterations; the next test shows that the count is
  // stored in bytes 4 to 7 of the sealed output.
  const ferrix::Bytes sealed = ferrix::sealKeyRecord(record, "pin", 1000);
  ASSERT_FALSE(sealed.empty());

  ferrix::KeyRecord back;
  ASSERT_EQ(ferrix::UnsealResult::Ok, ferrix::unsealKeyRecord(sealed, "pin", back));
  EXPECT_EQ(record.identity, back.identity);
  EXPECT_EQ(record.scalar, back.scalar);
  EXPECT_EQ(2, back.notAfter);
  // A different secret must be reported as WrongSecret, kept apart from Damaged.
  EXPECT_EQ(ferrix::UnsealResult::WrongSecret, ferrix::unsealKeyRecord(sealed, "pin2", back));
  // The top bit of one byte is flipped at the start, at offset 6 (inside the iteration count), in
  // the middle and at the last byte of the trailing digest. Each case must report Damaged, never
  // WrongSecret.
  for (std::size_t at : {std::size_t{0}, std::size_t{6}, sealed.size() / 2, sealed.size() - 1}) {
    ferrix::Bytes damaged = sealed;
    damaged[at] ^= 0x80;
    EXPECT_EQ(ferrix::UnsealResult::Damaged, ferrix::unsealKeyRecord(damaged, "pin", back)) << at;
  }
  // Ten bytes, fewer than the 32-byte trailing digest alone, are Damaged too.
  EXPECT_EQ(ferrix::UnsealResult::Damaged, ferrix::unsealKeyRecord(ferrix::Bytes(10, 1), "pin", back));

  ferrix::Bytes fromFile;
  // Armouring for a file and dearmouring must give back the exact sealed bytes.
  ASSERT_TRUE(ferrix::dearmourKeyFile(ferrix::armourKeyFile(sealed), fromFile));
  EXPECT_EQ(sealed, fromFile);
}

// The iteration count comes with the sealed record (from a key file or a key server); a record that
// asks for millions of rounds is refused before they run, not after seconds of work.
TEST(KeyFile, ExcessiveIterationCountIsRefusedUnrun) {
  ferrix::KeyRecord record;
  record.identity = "ALICE@EXAMPLE.COM";
  record.scalar = ferrix::sm2ScalarForIdentity(ferrix::Bytes(32, 7), record.identity);
  ferrix::Bytes sealed = ferrix::sealKeyRecord(record, "pin", 1000);
  ASSERT_FALSE(sealed.empty());
  const unsigned iterations = 10000000;
  // Writes 10,000,000 big-endian into bytes 4 to 7: for i = 0 it stores iterations >> 24, and for
  // i = 3 it stores the low byte.
  for (int i = 0; i < 4; ++i) sealed[4 + i] = static_cast<unsigned char>(iterations >> (24 - 8 * i));
  // A plain digest that matches, as anyone can compute it.
  const std::size_t digestAt = sealed.size() - 32;
  // The last 32 bytes are an SM3 digest of everything before them. Recomputing the digest after
  // the edit keeps that check passing, so the Damaged result can only come from the limit on the
  // iteration count.
  const ferrix::Bytes digest = ferrix::sm3(sealed.data(), digestAt);
  std::copy(digest.begin(), digest.end(), sealed.begin() + static_cast<std::ptrdiff_t>(digestAt));
  ferrix::KeyRecord back;
  EXPECT_EQ(ferrix::UnsealResult::Damaged, ferrix::unsealKeyRecord(sealed, "pin", back));
}

// The same master and identity always give the same scalar, and changing either one gives another.
TEST(KeyFile, IdentityKeysAreDeterministicPerMasterAndIdentity) {
  const ferrix::Bytes master(32, 9);
  EXPECT_EQ(ferrix::sm2ScalarForIdentity(master, "A@B"), ferrix::sm2ScalarForIdentity(master, "A@B"));
  EXPECT_NE(ferrix::sm2ScalarForIdentity(master, "A@B"), ferrix::sm2ScalarForIdentity(master, "C@B"));
  EXPECT_NE(ferrix::sm2ScalarForIdentity(master, "A@B"), ferrix::sm2ScalarForIdentity(ferrix::Bytes(32, 8), "A@B"));
  EXPECT_FALSE(ferrix::sm2KeyFromScalar(ferrix::Bytes(32, 0)));     // d = 0
  EXPECT_FALSE(ferrix::sm2KeyFromScalar(ferrix::Bytes(32, 0xff)));  // d >= n
}

}  // namespace

namespace {

using KeyServerProtocol = ferrixtest::InProcessKeyServerTest;

// Identities end up in the header of the mails the server writes: a line break in one must not add a
// header (such as a forged "X-IBC-VeriCode") or a line of its own.
TEST_F(KeyServerProtocol, IdentitiesWithControlCharactersAreRefused) {
  // The identity is followed by CR LF and a header line. Percent encoding carries it as one
  // protocol word, so only the server's own check on the decoded identity can refuse it.
  const std::string forged = ferrix::percentEncode("eve@example.com\r\nX-IBC-VeriCode: 123456");
  for (const std::string& line : {"INVITE " + forged, "REGISTER " + forged + " pw r", "PUBKEY " + forged,
                                  "STATUS " + ferrix::percentEncode(std::string("a\0b", 3))}) {
    // rfind(prefix, 0) == 0 holds only when the reply starts with "-ERR 20026 ".
    EXPECT_EQ(0u, server_->handle(line).rfind("-ERR 20026 ", 0)) << line;
  }
  // The missing outbox shows that no mail was written for any of the refused lines.
  EXPECT_FALSE(testsupport::pathExists(dir_ / "server/outbox"));
}

TEST_F(KeyServerProtocol, DisabledUserCannotRegisterAgain) {
  ASSERT_EQ("+OK", server_->handle("REGISTER dis@example.com pw r"));
  // Activation takes the code the server last produced for this identity.
  ASSERT_EQ(0u, server_->handle("ACTIVATE dis@example.com pw " + server_->lastCode("dis@example.com")).rfind("+OK ", 0));
  // After the status is set to 3, both REGISTER and GETKEY answer 20028, while STATUS still
  // reports 3.
  server_->setStatus("dis@example.com", 3);
  EXPECT_EQ(0u, server_->handle("REGISTER dis@example.com other r").rfind("-ERR 20028 ", 0));
  EXPECT_EQ("+OK 3", server_->handle("STATUS dis@example.com"));
  EXPECT_EQ(0u, server_->handle("GETKEY dis@example.com pw").rfind("-ERR 20028 ", 0));
}

}  // namespace

namespace {

// Two servers are started in turn over one folder. The second server's mail must be 000002, not a
// rewrite of 000001, so numbering continues from the outbox already on disk.
TEST(KeyServerState, MailsOfAnEarlierRunAreKept) {
  testsupport::TempDir dir;
  ferrix::KeyServerOptions options;
  options.folder = dir / "server";
  for (const char* identity : {"first@example.com", "second@example.com"}) {
    ferrix::KeyServer server(options);  // a new run over the same folder
    std::string error;
    ASSERT_TRUE(server.start(error)) << error;
    ASSERT_EQ("+OK", server.handle(std::string("INVITE ") + identity));
  }
  const std::string first = testsupport::readFile(dir / "server/outbox/000001.eml");
  const std::string second = testsupport::readFile(dir / "server/outbox/000002.eml");
  // The identities appear uppercased in the To field.
  EXPECT_NE(std::string::npos, first.find("To: FIRST@EXAMPLE.COM\r\n"));
  EXPECT_NE(std::string::npos, second.find("To: SECOND@EXAMPLE.COM\r\n"));
}

}  // namespace
