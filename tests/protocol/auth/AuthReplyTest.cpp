// Reading the server's replies: OK forms per protocol, codes, splitting and the answer modes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/auth/AuthReply.h"

namespace {

using namespace plimoauth;

TEST(AuthReply, OkFormsPerKind) {
  const struct {
    const char* reply;
    int kind;
    bool ok;
  } cases[] = {
      {"+OK", 0, true},          {"+OK", 1, true},          {"+OK", 2, true},         {"+OK", 3, true},
      {"C5 OK done", 1, true},   {"C5 OK done", 2, false},  {"C5OK done", 1, false},  {"* NO", 1, false},
      {"220 ready", 0, false},   {"220 ready", 3, true},    {"220 ready", 2, false},  {"-ERR 220 denied", 3, false},
      {"-ERR 220 denied", 1, false}, {"", 0, false},        {"", 1, false},
  };
  // From the table: a bare "+OK" passes for kinds 0 to 3, a tagged "C5 OK" only for kind 1, "220"
  // only for kind 3, and an empty reply never.
  for (const auto& c : cases) EXPECT_EQ(c.ok, isOkResponse(c.reply, c.kind)) << c.reply << " kind " << c.kind;
}

TEST(AuthReply, CodesAndChecks) {
  const struct {
    const char* reply;
    int code;
    int check;
  } cases[] = {
      {"-ERR 5549 device unknown", 5549, 5549},
      {"-ERR", kErrNoCode, kErrNoCode},
      {"-ERR word text", kErrNoCode, kErrNoCode},
      {"-ERR -3 minus", -3, -3},
      {"-ERR 0 zero", kErrNoCode, kErrNoCode},
      // A refusal that carries the success code is no success.
      {"-ERR 1 refused", 1, kErrNoCode},
      {"+OK 17", 17, kAuthOk},
      {"", kErrNoCode, kErrNoReply},
  };
  for (const auto& c : cases) {
    // getResponseCode reads the number after the status word; a missing, non-numeric or zero
    // number gives kErrNoCode. checkResponse maps any "+OK" to kAuthOk and an empty reply to
    // kErrNoReply.
    EXPECT_EQ(c.code, getResponseCode(c.reply)) << c.reply;
    EXPECT_EQ(c.check, checkResponse(c.reply)) << c.reply;
  }
}

TEST(AuthReply, SplitTrimsLineEndsAndKeepsEmptyPieces) {
  std::string text = "\r\n+OK  word \r\n";
  std::vector<std::string> pieces;
  // CR/LF is trimmed from both ends of the text in place. The double space yields an empty piece,
  // and the trailing space yields no piece, so the result is 3.
  EXPECT_EQ(3u, splitString(" ", text, pieces));
  EXPECT_EQ((std::vector<std::string>{"+OK", "", "word"}), pieces);
  EXPECT_EQ("+OK  word ", text);
  std::string list = "a;b;;c;";
  std::vector<std::string> users{"x"};
  // Pieces are appended after the existing "x". "a;b;;c;" gives four pieces with none for the
  // trailing separator, and the returned 5 is the vector's size, not the number added.
  EXPECT_EQ(5u, splitString(";", list, users));
  EXPECT_EQ((std::vector<std::string>{"x", "a", "b", "", "c"}), users);
}

TEST(AuthReply, WordsAndModes) {
  EXPECT_EQ("+OK", getFirstToken("+OK ch mode"));
  EXPECT_EQ("ch", getChallenge("+OK ch mode"));
  EXPECT_EQ("mode", getToken3("+OK ch mode"));
  // A missing third word gives an empty string.
  EXPECT_EQ("", getToken3("+OK ch"));
  const struct {
    const char* reply;
    int mode;
  } cases[] = {{"+OK c NULL_HMAC_SHA1", 1}, {"+OK c NULL_HMAC_SHA256", 2}, {"+OK c SM9_HMAC_SHA1", 3},
               {"+OK c SM9_HMAC_SHA256", 4}, {"+OK c SM9_HMAC_UKEYSHA256", 5}, {"+OK c", 4},
               {"+OK c sm9_hmac_sha256", 1}, {"+OK c anything", 1}};
  // Matching is case-sensitive: an unknown or lower-case word gives 1, while a missing third word
  // gives 4.
  for (const auto& c : cases) EXPECT_EQ(c.mode, getResponseMode(c.reply)) << c.reply;
  // getDataMode reads the second word of text without a status word; when that word is missing it
  // also gives 4.
  EXPECT_EQ(4, getDataMode("challenge"));
  EXPECT_EQ(3, getDataMode("challenge SM9_HMAC_SHA1"));
}

TEST(AuthReply, SafeWords) {
  EXPECT_TRUE(isSafeWord("alice@example.test"));
  // The three-length constructor keeps the embedded NUL, so that case really tests a NUL inside
  // the word.
  for (const std::string& bad : {std::string(), std::string("a b"), std::string("a\r"), std::string("a\nb"),
                                std::string("a\0b", 3)}) {
    EXPECT_FALSE(isSafeWord(bad)) << bad.size();
  }
}

}  // namespace
