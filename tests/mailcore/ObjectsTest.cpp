// Reference counting, pools and the basic containers.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <string>

#include "mailcore/MailCore.h"
#include "support/TestSupport.h"

using namespace mailcore;

namespace {

// Counts live instances so the tests can see objects go away.
class Probe : public Object {
 public:
  explicit Probe(int* live) : mLive(live) { ++*mLive; }

 protected:
  ~Probe() override { --*mLive; }

 private:
  int* mLive;
};

}  // namespace

TEST(Objects, PoolReleasesAutoreleasedObjects) {
  int live = 0;
  {
    AutoreleasePool pool;
    Probe* probe = new Probe(&live);
    probe->autorelease();
    EXPECT_EQ(live, 1);
  }
  EXPECT_EQ(live, 0);
}

TEST(Objects, RetainedObjectOutlivesPool) {
  int live = 0;
  Probe* kept = nullptr;
  {
    AutoreleasePool pool;
    kept = autoreleased(new Probe(&live));
    kept->retain();
  }
  EXPECT_EQ(live, 1);
  EXPECT_EQ(kept->retainCount(), 1);
  kept->release();
  EXPECT_EQ(live, 0);
}

TEST(Objects, NestedPoolsReleaseInnerFirst) {
  int live = 0;
  AutoreleasePool outer;
  autoreleased(new Probe(&live));
  {
    AutoreleasePool inner;
    autoreleased(new Probe(&live));
    EXPECT_EQ(live, 2);
  }
  EXPECT_EQ(live, 1);
  outer.drain();
  EXPECT_EQ(live, 0);
}

TEST(Objects, ArrayRetainsItsElements) {
  int live = 0;
  AutoreleasePool pool;
  Array* array = Array::array();
  {
    AutoreleasePool inner;
    array->addObject(autoreleased(new Probe(&live)));
  }
  EXPECT_EQ(live, 1);
  EXPECT_EQ(array->count(), 1u);
  array->removeObjectAtIndex(0);
  EXPECT_EQ(live, 0);
}

TEST(Objects, ClassNameIsQualified) {
  AutoreleasePool pool;
  EXPECT_STREQ(MCSTR("x")->className()->UTF8Characters(), "mailcore::String");
  EXPECT_STREQ(Array::array()->className()->UTF8Characters(), "mailcore::Array");
}

TEST(Strings, BasicOperations) {
  AutoreleasePool pool;
  String* text = String::stringWithUTF8Format("%s-%d", "收件箱", 7);
  EXPECT_STREQ(text->UTF8Characters(), "收件箱-7");
  EXPECT_EQ(text->length(), 5u);
  EXPECT_EQ(MCSTR("Inbox")->caseInsensitiveCompare(MCSTR("INBOX")), 0);
  EXPECT_LT(MCSTR("a")->caseInsensitiveCompare(MCSTR("B")), 0);
  EXPECT_EQ(MCSTR("x"), MCSTR("x"));
  EXPECT_STREQ(MCSTR("/tmp/a/report.pdf")->lastPathComponent()->UTF8Characters(), "report.pdf");
  EXPECT_STREQ(MCSTR("report.pdf")->lastPathComponent()->UTF8Characters(), "report.pdf");
  EXPECT_TRUE(Array::arrayWithObject(MCSTR("Seen"))->containsObject(String::stringWithUTF8Characters("Seen")));
}

TEST(Strings, UuidIsFreshAndShaped) {
  AutoreleasePool pool;
  String* first = String::uuidString();
  String* second = String::uuidString();
  EXPECT_EQ(first->utf8().size(), 36u);
  EXPECT_EQ(first->utf8()[8], '-');
  EXPECT_EQ(first->utf8()[14], '4');
  EXPECT_FALSE(first->isEqual(second));
}

TEST(Strings, ModifiedUTF7BothWays) {
  AutoreleasePool pool;
  struct Case {
    const char* utf8;
    const char* encoded;
  } cases[] = {
      {"INBOX", "INBOX"},
      {"已发送", "&XfJT0ZAB-"},
      {"Tom & Jerry", "Tom &- Jerry"},
      {"~peter/mail/台北/日本語", "~peter/mail/&U,BTFw-/&ZeVnLIqe-"},
      {"草稿箱 2", "&g0l6P3ux- 2"},
      {"😀", "&2D3eAA-"},
  };
  for (const Case& c : cases) {
    EXPECT_STREQ(String::stringWithUTF8Characters(c.utf8)->mUTF7EncodedString()->UTF8Characters(), c.encoded) << c.utf8;
    EXPECT_STREQ(String::stringWithUTF8Characters(c.encoded)->mUTF7DecodedString()->UTF8Characters(), c.utf8) << c.encoded;
  }
  // Broken shifts from a server stay readable instead of failing.
  EXPECT_STREQ(MCSTR("a&bc")->mUTF7DecodedString()->UTF8Characters(), "a&bc");
  EXPECT_STREQ(MCSTR("a&*!-b")->mUTF7DecodedString()->UTF8Characters(), "a&*!-b");
}

// A server may list a name that is no UTF-8 (no valid modified UTF-7 either): it is addressed by the
// bytes it listed, whatever parts of the name were shifted.
TEST(Strings, ServerBytesThatAreNoUTF8GoBackAsTheyCame) {
  AutoreleasePool pool;
  for (const char* wire : {"\xFF\xFE", "&AOk-\xFF", "Archiv/\xC0\xAF", "a\xE4\xB8", "\xED\xA0\x80&U,BTFw-"}) {
    String* decoded = String::stringWithStdString(wire)->mUTF7DecodedString();
    EXPECT_STREQ(decoded->mUTF7EncodedString()->UTF8Characters(), wire) << wire;
  }
}

TEST(Strings, FlattenHTML) {
  AutoreleasePool pool;
  struct Case {
    const char* html;
    const char* text;
  } cases[] = {
      {"<p>Hello <b>world</b></p><p>second&nbsp;line</p>", "Hello world\nsecond line"},
      {"<html><head><title>t</title><style>p{}</style></head><body>a&lt;b &amp; c&#x4E2D;&#25991;</body></html>",
       "a<b & c中文"},
      {"<script>alert(1)</script>x<!-- hidden -->y<br>z", "xy\nz"},
      {"  spaced \n\n text  ", "spaced text"},
      {"1 < 2 and &unknown; stays", "1 < 2 and &unknown; stays"},
      {"<div>unterminated", "unterminated"},
  };
  for (const Case& c : cases) {
    EXPECT_STREQ(String::stringWithUTF8Characters(c.html)->flattenHTML()->UTF8Characters(), c.text) << c.html;
  }
}

TEST(Data, BytesBase64AndFile) {
  AutoreleasePool pool;
  const char bytes[] = {'a', '\0', 'b'};
  Data* data = Data::dataWithBytes(bytes, 3);
  EXPECT_EQ(data->length(), 3u);
  EXPECT_EQ(data->bytes()[1], '\0');
  EXPECT_STREQ(data->base64String()->UTF8Characters(), "YQBi");
  EXPECT_TRUE(Data::dataWithBase64String(MCSTR("YQBi"))->isEqual(data));

  testsupport::TempDir dir;
  String* path = String::stringWithStdString(dir / "out.bin");
  EXPECT_EQ(data->writeToFile(path), ErrorNone);
  EXPECT_TRUE(Data::dataWithContentsOfFile(path)->isEqual(data));
  EXPECT_EQ(data->writeToFile(String::stringWithStdString(dir / "missing/x")), ErrorFile);
}

// Bytes another library allocated: read where they lie, released once with its own function, made the
// data's own before a change.
int gTakenReleases = 0;
void releaseTaken(char* bytes) {
  ++gTakenReleases;
  delete[] bytes;
}

char* takenCopyOf(const std::string& text) {
  char* bytes = new char[text.size()];
  std::memcpy(bytes, text.data(), text.size());
  return bytes;
}

TEST(Data, TakenBytesAreReadInPlaceAndReleasedOnce) {
  const char raw[] = "Subject: x\r\n\r\nbody\0tail";
  const std::string text(raw, sizeof raw - 1);
  gTakenReleases = 0;
  {
    AutoreleasePool pool;
    char* bytes = takenCopyOf(text);
    Data* data = Data::dataTakingBytes(bytes, text.size(), releaseTaken);
    EXPECT_EQ(data->bytes(), bytes);
    EXPECT_EQ(data->length(), text.size());
    EXPECT_EQ(data->view(), text);
    EXPECT_EQ(data->str(), text);
    EXPECT_EQ(data->bytes(), bytes);  // a string asked for leaves the bytes where they are
    EXPECT_TRUE(data->isEqual(Data::dataWithStdString(text)));
    EXPECT_EQ(data->hash(), Data::dataWithStdString(text)->hash());
    Object* copied = data->copy();
    EXPECT_TRUE(copied->isEqual(data));
    copied->release();
    EXPECT_EQ(gTakenReleases, 0);
  }
  EXPECT_EQ(gTakenReleases, 1);

  struct Change {
    const char* what;
    void (*apply)(Data*);
    std::string expected;
  };
  const Change changes[] = {
      {"append", [](Data* d) { d->appendBytes("!", 1); }, text + "!"},
      {"append data", [](Data* d) { d->appendData(Data::dataWithBytes("?", 1)); }, text + "?"},
      {"set", [](Data* d) { d->setBytes("new", 3); }, "new"},
  };
  for (const Change& change : changes) {
    gTakenReleases = 0;
    {
      AutoreleasePool pool;
      Data* data = Data::dataTakingBytes(takenCopyOf(text), text.size(), releaseTaken);
      change.apply(data);
      EXPECT_EQ(gTakenReleases, 1) << change.what;  // the taken bytes go as soon as the data owns a copy
      EXPECT_EQ(data->view(), change.expected) << change.what;
      EXPECT_EQ(data->str(), change.expected) << change.what;
    }
    EXPECT_EQ(gTakenReleases, 1) << change.what;
  }

  AutoreleasePool pool;
  Data* none = Data::dataTakingBytes(nullptr, 5, releaseTaken);
  EXPECT_EQ(none->length(), 0u);
  EXPECT_TRUE(none->str().empty());
}

TEST(IndexSets, RangesMergeAndPrint) {
  AutoreleasePool pool;
  IndexSet* set = IndexSet::indexSet();
  set->addIndex(5);
  set->addIndex(3);
  set->addIndex(4);
  set->addRange(RangeMake(10, 2));
  EXPECT_STREQ(set->description()->UTF8Characters(), "3:5,10:12");
  EXPECT_EQ(set->count(), 6u);
  EXPECT_TRUE(set->containsIndex(11));
  EXPECT_FALSE(set->containsIndex(9));
  set->removeIndex(4);
  EXPECT_STREQ(set->description()->UTF8Characters(), "3,5,10:12");
  set->addRange(RangeMake(6, 3));
  EXPECT_STREQ(set->description()->UTF8Characters(), "3,5:12");
  EXPECT_STREQ(IndexSet::indexSetWithRange(RangeMake(7, UINT64_MAX))->description()->UTF8Characters(), "7:*");
  EXPECT_EQ(IndexSet::indexSetWithRange(RangeMake(1, UINT64_MAX))->count(), UINT_MAX);
}

TEST(Numbering, FlagsAndFolderAttributes) {
  EXPECT_EQ(MessageFlagSeen, 1);
  EXPECT_EQ(MessageFlagFlagged, 4);
  const int attributes[] = {IMAPFolderFlagMarked,  IMAPFolderFlagUnmarked, IMAPFolderFlagNoSelect,
                            IMAPFolderFlagNoInferiors, IMAPFolderFlagInbox, IMAPFolderFlagSentMail,
                            IMAPFolderFlagStarred, IMAPFolderFlagAllMail,  IMAPFolderFlagTrash,
                            IMAPFolderFlagDrafts,  IMAPFolderFlagSpam,     IMAPFolderFlagImportant,
                            IMAPFolderFlagArchive};
  for (int i = 0; i < 13; ++i) EXPECT_EQ(attributes[i], 1 << i);
}

TEST(HashMaps, UidMapping) {
  AutoreleasePool pool;
  HashMap* mapping = HashMap::hashMap();
  mapping->setObjectForKey(Value::valueWithUnsignedIntValue(10), Value::valueWithUnsignedIntValue(110));
  mapping->setObjectForKey(Value::valueWithUnsignedIntValue(11), Value::valueWithUnsignedIntValue(111));
  mapping->setObjectForKey(Value::valueWithUnsignedIntValue(10), Value::valueWithUnsignedIntValue(210));
  EXPECT_EQ(mapping->count(), 2u);
  auto* target = static_cast<Value*>(mapping->objectForKey(Value::valueWithUnsignedIntValue(10)));
  ASSERT_NE(target, nullptr);
  EXPECT_EQ(target->unsignedIntValue(), 210u);
  EXPECT_EQ(mapping->objectForKey(Value::valueWithUnsignedIntValue(12)), nullptr);
  mapping->removeObjectForKey(Value::valueWithUnsignedIntValue(11));
  EXPECT_STREQ(mapping->description()->UTF8Characters(), "{10: 210}");
  HashMap* fields = HashMap::hashMap();
  fields->setObjectForKey(MCSTR("name"), MCSTR("Plimo"));
  EXPECT_STREQ(static_cast<String*>(fields->objectForKey(String::stringWithUTF8Characters("name")))->UTF8Characters(),
               "Plimo");
}
