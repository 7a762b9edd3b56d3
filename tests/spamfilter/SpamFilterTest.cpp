/*
 * Tests CSpamFilter, which splits a mail into words, gives each word a spam probability from
 * learnt counts, combines them and compares the result with a threshold, after white and black
 * address lists and white keywords have had their say. Each test opens the filter through a
 * FilterFolder, a temporary folder whose settings carry the enabled flag, the threshold index and
 * the recorded writes. Counts and lists live in files of DES-enciphered, base64-encoded "key =
 * count" lines, which decodedLines reads back and countLine builds.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

#include <sys/stat.h>
#include <unistd.h>

#include "runtime/CryptUtil.h"
#include "runtime/FileUtil.h"
#include "runtime/Logger.h"
#include "spamfilter/SpamFilterTestSupport.h"

using spamtest::decodedLines;
using spamtest::distinctWords;
using spamtest::FilterFolder;
using spamtest::mail;

namespace {

// The pointers point into mails, which must outlive their use by learnSpam or learnNormal.
std::vector<const MailRecord*> pointers(const std::vector<MailRecord>& mails) {
  std::vector<const MailRecord*> out;
  for (const MailRecord& m : mails) out.push_back(&m);
  return out;
}

// Learns the same mail times over, so each of its words gains times counts, one per mail.
void learnSpamTimes(CSpamFilter& filter, const std::string& text, int times) {
  const std::vector<MailRecord> mails(static_cast<std::size_t>(times), mail("a@b.c", text, ""));
  filter.learnSpam(pointers(mails));
}

void learnNormalTimes(CSpamFilter& filter, const std::string& text, int times) {
  const std::vector<MailRecord> mails(static_cast<std::size_t>(times), mail("a@b.c", text, ""));
  filter.learnNormal(pointers(mails));
}

// Builds one count-file line in the form the reader accepts: "key = count", DES-enciphered,
// base64-encoded and ended by CRLF.
std::string countLine(const std::string& key, int count) {
  return CryptUtil::base64EncodeString(CryptUtil::desEncryptString(key + " = " + std::to_string(count))) + "\r\n";
}

}  // namespace

TEST(SpamFilterTest, WordsAreLowerCaseDistinctInByteOrderWithoutLineEndsOrBlank) {
  FilterFolder folder;
  auto filter = folder.open();
  ASSERT_TRUE(filter->hasSegmenter());
  // Line ends are removed before splitting, so "he", CRLF, "llo" becomes "hello", and the three
  // spellings fold into one word.
  EXPECT_EQ(filter->tokenize("Hello HELLO he\r\nllo World"), (std::vector<std::string>{"hello", "world"}));
  EXPECT_EQ(filter->tokenize("\r\n \n"), std::vector<std::string>{});
  // Chinese text is cut into words; a malformed byte does not lose the words around it.
  const std::vector<std::string> words = filter->tokenize("我们 中国\xff" "alpha");
  // Byte order puts the ASCII word before both UTF-8 words, and 中 sorts before 我 by their lead
  // bytes.
  EXPECT_EQ(words, (std::vector<std::string>{"alpha", "中国", "我们"}));
}

TEST(SpamFilterTest, CombinedProbabilityTable) {
  FilterFolder folder;
  auto filter = folder.open();
  struct Case {
    std::string subject;
    std::string body;
    double probability;
    bool spam;
  };
  // n unknown words at 0.4 each combine to 0.4^n / (0.4^n + 0.6^n) = 1 / (1 + 1.5^n): seven give
  // about 0.055 and are still spam, eight give about 0.038 and are not, so the default threshold
  // lies between them; no words at all give 0.5.
  const double eight = 1.0 / (1.0 + std::pow(1.5, 8));
  const std::vector<Case> cases = {
      {"alpha", "", 0.4, true},                                          // one unknown word
      {distinctWords(7), "", 1.0 / (1.0 + std::pow(1.5, 7)), true},      // 0.055
      {distinctWords(8), "", eight, false},                              // about 0.038
      {"", "", 0.5, true},                                               // no words at all
      {"", "\r\n", 0.5, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.subject + "|" + c.body);
    EXPECT_NEAR(filter->spamProbability(c.subject + " " + c.body), c.probability, 1e-12);
    EXPECT_EQ(filter->classify(mail("x@y.z", c.subject, c.body)), c.spam);
  }
  EXPECT_NEAR(eight, 0.0376, 1e-4);
}

TEST(SpamFilterTest, LongTextsStillHaveAProbability) {
  FilterFolder folder;
  auto filter = folder.open();
  // 3000 words: both plain products are below the smallest double.
  const std::string unknown = distinctWords(3000, "zu");
  ASSERT_EQ(std::pow(0.4, 3000), 0.0);
  // The plain quotient would be 0 / 0 here; the filter's result must still be a number near zero.
  const double low = filter->spamProbability(unknown);
  EXPECT_FALSE(std::isnan(low));
  EXPECT_LT(low, 1e-100);
  EXPECT_FALSE(filter->classify(mail("x@y.z", "", unknown)));

  const std::string spammy = distinctWords(3000, "zs");
  // Learnt three times as spam, each word gets 0.99, so the combination rounds to exactly 1.0.
  learnSpamTimes(*filter, spammy, 3);
  const double high = filter->spamProbability(spammy);
  EXPECT_DOUBLE_EQ(high, 1.0);
  EXPECT_TRUE(filter->classify(mail("x@y.z", "", spammy)));
}

TEST(SpamFilterTest, LogDomainMatchesThePlainProductsWhereTheyDoNotUnderflow) {
  const std::vector<std::vector<double>> tables = {
      {}, {0.4}, {0.99, 0.01}, {0.99, 0.99, 0.4, 0.01}, {0.75, 0.6, 0.2, 0.4, 0.4, 0.4}};
  for (const auto& probabilities : tables) {
    double a = 1.0, b = 1.0;
    for (double p : probabilities) {
      a *= p;
      b *= 1.0 - p;
    }
    // The empty table gives a = b = 1 and so 1 / 2.
    EXPECT_NEAR(CSpamFilter::combineProbabilities(probabilities), a / (a + b), 1e-12);
  }
}

TEST(SpamFilterTest, TokenProbabilityTable) {
  FilterFolder folder;
  auto filter = folder.open();
  learnSpamTimes(*filter, "twice", 2);
  learnSpamTimes(*filter, "thrice", 3);
  learnNormalTimes(*filter, "ham", 3);
  learnNormalTimes(*filter, "hamtwo", 2);
  learnSpamTimes(*filter, "both", 2);
  learnNormalTimes(*filter, "both", 1);  // s + n = 3
  learnSpamTimes(*filter, "mixed", 3);
  learnNormalTimes(*filter, "mixed", 1);  // 3 / 4
  learnSpamTimes(*filter, "spamheavy", 200);
  learnNormalTimes(*filter, "spamheavy", 1);  // 200 / 201, clamped
  learnSpamTimes(*filter, "hamheavy", 1);
  learnNormalTimes(*filter, "hamheavy", 200);
  const std::vector<std::pair<std::string, double>> table = {
      {"unknown", 0.4}, {"twice", 0.4},  {"thrice", 0.99},   {"ham", 0.01},     {"hamtwo", 0.4},
      {"both", 0.4},    {"mixed", 0.75}, {"spamheavy", 0.99}, {"hamheavy", 0.01}};
  // Unknown words and words seen only twice get 0.4; "both", with two spam counts and one normal,
  // still gets 0.4, while three spam counts give 0.99, three normal 0.01, three spam and one
  // normal 3 / 4, and ratios past the bounds are clamped to 0.99 or 0.01.
  for (const auto& [word, expected] : table) EXPECT_DOUBLE_EQ(filter->tokenProbability(word), expected) << word;
}

TEST(SpamFilterTest, AWordCountsOncePerLearntMail) {
  FilterFolder folder;
  auto filter = folder.open();
  // Offer, OFFER, offer and the split off-CRLF-er all fold into "offer", which counts once for the
  // one mail.
  const MailRecord learnt = mail("a@b.c", "Offer OFFER", "offer\r\n off\r\ner offer");
  filter->learnSpam({&learnt});
  filter->save();
  EXPECT_EQ(decodedLines(folder.dataPath("spam.txt")), std::vector<std::string>{"offer = 1"});
}

TEST(SpamFilterTest, CountFilesAreEncipheredLinesInKeyOrderAndReadBack) {
  FilterFolder folder;
  {
    auto filter = folder.open();
    learnSpamTimes(*filter, "zebra apple 中文", 3);
    learnNormalTimes(*filter, "meeting", 4);
    filter->save();
  }
  // Keys are written in byte order, so the UTF-8 word comes last.
  EXPECT_EQ(decodedLines(folder.dataPath("spam.txt")),
            (std::vector<std::string>{"apple = 3", "zebra = 3", "中文 = 3"}));
  EXPECT_EQ(decodedLines(folder.dataPath("normal.txt")), std::vector<std::string>{"meeting = 4"});
  // A second filter reads the counts back: three spam words and one normal word.
  auto again = folder.open();
  EXPECT_EQ(again->spamWordCount(), 3u);
  EXPECT_EQ(again->normalWordCount(), 1u);
  EXPECT_DOUBLE_EQ(again->tokenProbability("zebra"), 0.99);
  EXPECT_DOUBLE_EQ(again->tokenProbability("meeting"), 0.01);
}

TEST(SpamFilterTest, CountFileReaderTakesTheLaterLineAndSkipsLinesWithoutSeparator) {
  FilterFolder folder;
  testsupport::writeFile(folder.dataPath("spam.txt"),
                         countLine("word", 1) + countLine("word", 5) +
                             CryptUtil::base64EncodeString(CryptUtil::desEncryptString("no separator")) + "\r\n" +
                             "\r\n" + countLine("a = b", 4));
  auto filter = folder.open();
  // The later "word" line wins with 5; the line without a separator and the empty line are
  // skipped, and the line with two separators still adds one word, so two words in all.
  EXPECT_EQ(filter->spamWordCount(), 2u);
  EXPECT_DOUBLE_EQ(filter->tokenProbability("word"), 0.99);
}

TEST(SpamFilterTest, NormalizedAddressTable) {
  const std::vector<std::tuple<std::string, std::string, std::string>> table = {
      {"Alice@Example.COM", "alice", "example.com"},
      {"\"Alice\" <ALICE@example.com>", "alice", "example.com"},
      {"a<b<c@d.e>", "c", "d.e"},
      {"<x@y@z.org>", "x", "z.org"},
      {"no address", "", ""},
      {"", "", ""},
      {"*@Host.cn", "*", "host.cn"},
      {"用户@例子.中国", "用户", "例子.中国"},
  };
  // The user is taken after the last '<' up to the first '@', the host after the last '@' up to
  // '>'; ASCII letters are lowered, non-ASCII text is kept as written, and text without '@' gives
  // two empty parts.
  for (const auto& [text, user, host] : table) {
    const CSpamFilter::Address address = CSpamFilter::normalizeAddress(text);
    EXPECT_EQ(address.user, user) << text;
    EXPECT_EQ(address.host, host) << text;
  }
}

TEST(SpamFilterTest, ListsDecideBeforeTheWords) {
  FilterFolder folder;
  auto filter = folder.open();
  filter->addWhiteList({"*@Friends.org", "boss@work.com"});
  filter->addBlackList({"Spammer <boss@work.com>"});
  const std::string spammy = "alpha";  // 0.4: spam by the words
  struct Case {
    MailRecord mail;
    bool spam;
  };
  // Encrypted or signed mail and a subject starting with "[密] " are let through whatever their
  // words, but a black-listed sender is spam even then.
  MailRecord encrypted = mail("x@y.z", spammy, "");
  encrypted.encrypted = 1;
  MailRecord signedMail = mail("x@y.z", spammy, "");
  signedMail.issigned = 1;
  MailRecord blackEncrypted = mail("boss@work.com", "[密] " + spammy, "");
  blackEncrypted.encrypted = 1;
  const std::vector<Case> cases = {
      {mail("x@y.z", spammy, ""), true},
      {mail("Anyone <ANYONE@friends.org>", spammy, ""), false},  // "*" lets the whole host through
      {mail("boss@WORK.com", spammy, ""), true},                 // black beats white
      {mail("other@work.com", spammy, ""), true},
      {mail("x@y.z", "[密] " + spammy, ""), false},
      {encrypted, false},
      {signedMail, false},
      {blackEncrypted, true},
  };
  for (const Case& c : cases) EXPECT_EQ(filter->classify(c.mail), c.spam) << c.mail.from << " " << c.mail.subject;
}

TEST(SpamFilterTest, ListEditsKeepDuplicatesInMemoryAndOneLineInTheFile) {
  FilterFolder folder;
  auto filter = folder.open();
  filter->addBlackList({"A@B.com", "a@b.com", "c@d.com"});
  // Entries are stored normalised, and duplicates stay in memory.
  EXPECT_EQ(filter->getBlackList(), (std::vector<std::string>{"a@b.com", "a@b.com", "c@d.com"}));
  // The file holds each address once, with a count of 1.
  EXPECT_EQ(decodedLines(folder.dataPath("black.txt")), (std::vector<std::string>{"a@b.com = 1", "c@d.com = 1"}));
  filter->delBlackList({"<A@b.com>", "nobody@x.y"});
  EXPECT_EQ(filter->getBlackList(), (std::vector<std::string>{"a@b.com", "c@d.com"}));
  filter->addWhiteList({"w@x.y"});
  filter->delWhiteList({"w@x.y"});
  EXPECT_EQ(filter->getWhiteList(), std::vector<std::string>{});
  // An emptied list leaves an empty white.txt.
  EXPECT_EQ(testsupport::readFile(folder.dataPath("white.txt")), "");
  // The lists come back at the next start, disabled or not.
  folder.settings.enabled = 0;
  EXPECT_EQ(folder.open()->getBlackList(), (std::vector<std::string>{"a@b.com", "c@d.com"}));
}

TEST(SpamFilterTest, WhiteKeywordsAndTheEmptyLine) {
  FilterFolder folder;
  testsupport::writeFile(folder.dataPath("white_keywords.utf8"), "invoice\r\n项目\n");
  {
    auto filter = folder.open();
    EXPECT_FALSE(filter->classify(mail("x@y.z", "Your invoice", "")));
    EXPECT_FALSE(filter->classify(mail("x@y.z", "", "关于项目")));
    // Keywords are matched as plain bytes in subject or body, with no case folding, so this mail
    // is judged by its one word at 0.4 and is spam.
    EXPECT_TRUE(filter->classify(mail("x@y.z", "", "Invoice")));  // byte-exact: no case folding
  }
  testsupport::writeFile(folder.dataPath("white_keywords.utf8"), "invoice\n\nother\n");
  // With an empty line among the keywords even "alpha", spam by its words, is let through.
  EXPECT_FALSE(folder.open()->classify(mail("x@y.z", "alpha", "")));
}

// The filter's files are read only when they are the user's own that no one else may write: white
// keywords behind a link, or in a file others may write, are not read, and the log names the file.
TEST(SpamFilterTest, AFileAnotherUserCouldWriteIsNotRead) {
  Logger::installFailureLog();  // the refusal is reported below the logger
  for (const bool link : {true, false}) {
    SCOPED_TRACE(link ? "link" : "writable by others");
    FilterFolder folder;
    const std::string keywords = folder.dataPath("white_keywords.utf8");
    ASSERT_TRUE(testsupport::plantChosenFile(keywords, folder.dataPath("chosen.utf8"), "invoice\n", link));
    // The keyword file was not read, so "invoice" is judged by its words alone and is spam.
    EXPECT_TRUE(folder.open()->classify(mail("x@y.z", "", "invoice")));
    EXPECT_NE(spamtest::logText().find(keywords + testsupport::chosenFileRefusal(link)), std::string::npos);
  }
}

TEST(SpamFilterTest, ADisabledFilterJudgesLearnsAndSavesNothingButKeepsItsLists) {
  FilterFolder folder;
  folder.settings.enabled = 0;
  auto filter = folder.open();
  EXPECT_FALSE(filter->isEnabled());
  EXPECT_FALSE(filter->hasSegmenter());
  EXPECT_FALSE(filter->classify(mail("x@y.z", "alpha", "")));
  filter->addBlackList({"x@y.z"});
  // Even a black-listed sender is not spam while the filter is off.
  EXPECT_FALSE(filter->classify(mail("x@y.z", "alpha", "")));
  EXPECT_EQ(filter->spamProbability("alpha"), 0.0);
  EXPECT_TRUE(filter->tokenize("alpha").empty());
  learnSpamTimes(*filter, "alpha", 3);
  filter->save();
  EXPECT_EQ(filter->spamWordCount(), 0u);
  // Learning did nothing, so save writes no spam.txt.
  EXPECT_FALSE(testsupport::pathExists(folder.dataPath("spam.txt")));
}

TEST(SpamFilterTest, ALateSwitchOnKeepsTheCountsOnDisk) {
  FilterFolder folder;
  testsupport::writeFile(folder.dataPath("spam.txt"), countLine("old", 7));
  testsupport::writeFile(folder.dataPath("normal.txt"), countLine("kept", 2));
  testsupport::writeFile(folder.dataPath("white_keywords.utf8"), "letmein\n");
  folder.settings.enabled = 0;
  auto filter = folder.open();
  // Switching on writes 1 through the settings and reads the segmenter, the white keywords and the
  // counts from disk.
  EXPECT_EQ(filter->setEnabled(true), 0);
  EXPECT_EQ(folder.settings.written, std::vector<int>{1});
  EXPECT_TRUE(filter->hasSegmenter());
  EXPECT_FALSE(filter->classify(mail("x@y.z", "letmein", "")));
  learnSpamTimes(*filter, "new", 1);
  filter->save();
  // Newly learnt counts join those read from disk.
  EXPECT_EQ(decodedLines(folder.dataPath("spam.txt")), (std::vector<std::string>{"new = 1", "old = 7"}));
  EXPECT_EQ(decodedLines(folder.dataPath("normal.txt")), std::vector<std::string>{"kept = 2"});
  // Off and on again: what was learnt in between is not thrown away by a second read.
  EXPECT_EQ(filter->setEnabled(false), 0);
  EXPECT_EQ(filter->setEnabled(true), 0);
  // The second switch-on does not re-read the files, so "new" and "old" are both still counted;
  // each switch recorded its state.
  EXPECT_EQ(filter->spamWordCount(), 2u);
  EXPECT_EQ(folder.settings.written, (std::vector<int>{1, 0, 1}));
}

TEST(SpamFilterTest, NothingIsSavedBeforeSomethingWasLearnt) {
  FilterFolder folder;
  testsupport::writeFile(folder.dataPath("spam.txt"), "not a count file\r\n");
  auto filter = folder.open();
  // Nothing was learnt, so save leaves the unreadable spam.txt as it was.
  filter->save();
  EXPECT_EQ(testsupport::readFile(folder.dataPath("spam.txt")), "not a count file\r\n");
}

TEST(SpamFilterTest, WithoutDictionariesNothingAbortsAndNoWordMakesSpam) {
  // FilterFolder(false) provides no dictionaries, so the filter is enabled but has no segmenter.
  FilterFolder folder(false);
  auto filter = folder.open();
  EXPECT_TRUE(filter->isEnabled());
  EXPECT_FALSE(filter->hasSegmenter());
  // Without a segmenter there are no words, so even an empty mail, which would otherwise score 0.5
  // and be spam, is not spam, while the black list still decides.
  EXPECT_FALSE(filter->classify(mail("x@y.z", "", "")));
  EXPECT_FALSE(filter->classify(mail("x@y.z", "alpha", "")));
  filter->addBlackList({"x@y.z"});
  EXPECT_TRUE(filter->classify(mail("x@y.z", "alpha", "")));
  EXPECT_EQ(filter->setEnabled(true), 0);
  EXPECT_FALSE(filter->hasSegmenter());
}

TEST(SpamFilterTest, AnEmptyOrMissingDictionaryIsFoundBeforeTheSegmenterSeesIt) {
  // Each pass leaves out a different one of the five dictionary paths and links the others to the
  // staged copies.
  for (std::size_t broken = 0; broken < 5; ++broken) {
    FilterFolder folder(false);
    auto probe = folder.open();
    const std::vector<std::string> paths = probe->dictionaryPaths();
    probe.reset();
    FileUtil::makeDirs(folder.base + "/dict");
    const std::string staged = testsupport::stageDir() + "/spam_filter/dict/";
    for (std::size_t i = 0; i < paths.size(); ++i) {
      const std::string name = paths[i].substr(paths[i].rfind('/') + 1);
      if (i != broken) {
        EXPECT_EQ(::symlink((staged + name).c_str(), paths[i].c_str()), 0);
      }
    }
    if (broken < 2) testsupport::writeFile(paths[broken], "");  // the two the segmenter cannot do without
    SCOPED_TRACE(paths[broken]);
    // Whether one dictionary is missing or, for the first two, empty, no segmenter is built.
    EXPECT_FALSE(folder.open()->hasSegmenter());
  }
}

TEST(SpamFilterTest, ThresholdIndexPicksTheTableEntry) {
  // Five unknown words: 1 / (1 + 1.5^5), about 0.116; six: about 0.081; seven: about 0.055.
  const std::vector<std::tuple<int, int, bool>> table = {
      {0, 7, true}, {1, 7, false}, {1, 6, true}, {2, 6, false}, {2, 5, true}, {7, 7, true}, {-1, 8, false}};
  // Index 0 puts the threshold at or below 0.055, index 1 between 0.055 and 0.081, index 2 between
  // 0.081 and 0.116; index 7 with seven words gives spam and -1 with eight does not, and both
  // indexes are kept as given.
  for (const auto& [index, words, spam] : table) {
    FilterFolder folder;
    folder.settings.thresholdIndex = index;
    auto filter = folder.open();
    EXPECT_EQ(filter->thresholdIndex(), index);
    EXPECT_EQ(filter->classify(mail("x@y.z", distinctWords(words), "")), spam) << index << " " << words;
  }
}

TEST(SpamFilterTest, ASpamVerdictIsLoggedWithoutTheMailsText) {
  FilterFolder folder;
  auto filter = folder.open();
  MailRecord spam = mail("x@y.z", "secretsubject", "secretbody");
  spam.id = 4711;
  // Stdout is captured to show that the verdict goes only to the log.
  testing::internal::CaptureStdout();
  EXPECT_TRUE(filter->classify(spam));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  const std::string log = spamtest::logText();
  // Two unknown words give 1 / (1 + 1.5^2) = 0.307692; only the mail id and this number are
  // logged, not the subject or body.
  EXPECT_NE(log.find(":DEBUG: CSpamFilter: mail 4711 is spam (probability 0.307692)"), std::string::npos) << log;
  EXPECT_EQ(log.find("secret"), std::string::npos);
}
