// The vCard model, its reader and its writer, without the address book.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "ContactTestSupport.h"
#include "calendar/ContactVCard.h"
#include "calendar/VCard.h"
#include "database/DBRecords.h"
#include "mailcore/MCCharset.h"

namespace {

std::string decodeQp(const std::string& text) {
  std::string out;
  decodeQuotedPrintable(text, out);
  return out;
}

// The contact of the first card of the text.
ContactRecord contactOf(const std::string& text) {
  const std::vector<vCard> cards = parseVCards(text);
  // EXPECT_EQ rather than ASSERT lets the test go on. With no card, an empty ContactRecord comes
  // back, so the field checks fail on their values instead of calling front() on an empty vector.
  EXPECT_EQ(cards.size(), 1u);
  return cards.empty() ? ContactRecord() : vCardToContact(cards.front());
}

// Each given line must carry its own CRLF, since END:VCARD is appended right after the lines.
std::string card21(const std::string& lines) { return "BEGIN:VCARD\r\nVERSION:2.1\r\n" + lines + "END:VCARD\r\n"; }

TEST(VCardWriteTest, AnAsciiContactIsTheNineLinesOfAVersion21Card) {
  ContactRecord contact;
  contact.display_name = "John Smith";
  contact.email = "john@example.com";
  // Every field gets its line even when empty, so two set fields still give nine properties
  // between VERSION and END. EMAIL is marked PREF;INTERNET and TEL is marked CELL;VOICE.
  EXPECT_EQ(writeVCards(contactToVCard(contact)),
            "BEGIN:VCARD\r\nVERSION:2.1\r\nFN:John Smith\r\nEMAIL;PREF;INTERNET:john@example.com\r\n"
            "TEL;CELL;VOICE:\r\nNOTE:\r\nORG:\r\nTITLE:\r\nX-QQ:\r\nX-WECHAT:\r\nURL:\r\nEND:VCARD\r\n");
  contact.company = "Acme";
  // The semicolon in a URL is written as it stands, unlike the semicolons of ORG and TITLE in the
  // next test.
  contact.website = "http://example.com/a;b";
  const std::string text = writeVCards(contactToVCard(contact));
  EXPECT_NE(text.find("\r\nORG:Acme\r\n"), std::string::npos);
  EXPECT_NE(text.find("\r\nURL:http://example.com/a;b\r\n"), std::string::npos);
}

TEST(VCardWriteTest, ValuesA21ReaderWouldMisreadAreEncoded) {
  struct Case {
    const char* what;
    ContactRecord contact;
    const char* line;
  };
  ContactRecord note;
  note.remark = "line one\r\nline two";
  ContactRecord chinese;
  chinese.display_name = "张三";
  ContactRecord company;
  company.company = "Smith; Jones";
  company.depart = "Law";
  ContactRecord both;
  both.remark = "备注\n第二行";
  ContactRecord trailing;
  trailing.title = "a;";
  // Quoted-printable is chosen for a line break or a semicolon inside a value. CHARSET=UTF-8 is
  // chosen for non-ASCII, and the two together encode every byte. In ORG only the semicolon inside
  // the company is encoded; the one between company and department stays plain.
  const std::vector<Case> cases = {
      {"line break", note, "NOTE;ENCODING=QUOTED-PRINTABLE:line one=0D=0Aline two\r\n"},
      {"non-ASCII", chinese, "FN;CHARSET=UTF-8:张三\r\n"},
      {"semicolon in a part of ORG", company, "ORG;ENCODING=QUOTED-PRINTABLE:Smith=3B Jones;Law\r\n"},
      {"both", both,
       "NOTE;CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:=E5=A4=87=E6=B3=A8=0A=E7=AC=AC=E4=BA=8C=E8=A1=8C\r\n"},
      {"final semicolon", trailing, "TITLE;ENCODING=QUOTED-PRINTABLE:a=3B\r\n"},
  };
  for (const Case& c : cases) {
    // Only the presence of the line somewhere in the written card is checked; c.what names the
    // failing case.
    EXPECT_NE(writeVCards(contactToVCard(c.contact)).find(c.line), std::string::npos) << c.what;
  }
}

TEST(VCardWriteTest, ExportedContactsReadBackEqual) {
  ContactRecord full;
  full.display_name = "欧阳 \"小明\"";
  full.email = "xiaoming@example.cn";
  full.tel = "+86 139 0000 1111";
  full.remark = "第一行\r\n第二行: 10:30 见\n\\不是转义\\n; =3D =";
  full.company = "A;B 公司";
  full.depart = "研发;测试";
  full.title = "Engineer ";
  full.website = "https://example.cn/x?a=1;b=2";
  full.qq = "12345";
  full.wechat = "wx_id";
  ContactRecord sparse;
  sparse.display_name = "Only Name";
  sparse.company = "Company";
  ContactRecord semicolons;
  semicolons.remark = "a;;";
  semicolons.title = ";";
  // The three contacts carry what a 2.1 reader could misread: quotes, CR LF and bare LF, colons,
  // backslashes and a literal backslash-n. They also carry semicolons inside and at the end of
  // values, text that looks like quoted-printable and a trailing space. The sparse contact leaves
  // most fields empty.
  for (const ContactRecord& contact : {full, sparse, semicolons}) {
    EXPECT_EQ(contacttest::describe(contactOf(writeVCards(contactToVCard(contact)))), contacttest::describe(contact));
  }
}

TEST(VCardReadTest, LineEndsMarksAndLetterCase) {
  const std::string lf = "BEGIN:VCARD\nVERSION:2.1\nFN:Ann\nEMAIL:ann@example.com\nEND:VCARD\n";
  const std::string crlf = "BEGIN:VCARD\r\nVERSION:2.1\r\nFN:Ann\r\nEMAIL:ann@example.com\r\nEND:VCARD\r\n";
  const std::string mixed = "BEGIN:VCARD\r\nVERSION:2.1\nFN:Ann\r\nEMAIL:ann@example.com\nEND:VCARD";
  const std::string bom = "\xEF\xBB\xBF" + crlf;
  const std::string lower = "begin:vcard\nversion:2.1\nfn:Ann\nEmail;type=INTERNET:ann@example.com\nend:vcard\n";
  const std::string grouped = "BEGIN:VCARD\nitem1.FN:Ann\nitem1.EMAIL;type=pref:ann@example.com\nEND:VCARD\n";
  // Each text holds the same two values in another form: LF only, CRLF, mixed ends with no final
  // line end, a UTF-8 byte order mark, lowercase names and parameters, and group prefixes with no
  // VERSION line.
  for (const std::string& text : {lf, crlf, mixed, bom, lower, grouped}) {
    const ContactRecord contact = contactOf(text);
    EXPECT_EQ(contact.display_name, "Ann") << text;
    EXPECT_EQ(contact.email, "ann@example.com") << text;
  }
}

TEST(VCardReadTest, CardsThatAreNotClosedOrNestedAndLinesOutsideCards) {
  EXPECT_TRUE(parseVCards("").empty());
  EXPECT_TRUE(parseVCards("FN:Outside\r\n").empty());
  EXPECT_TRUE(parseVCards("BEGIN:VCARD\r\nFN:Open\r\n").empty());
  // Traced: FN:Outside is dropped, and the nested BEGIN starts no card, so EMAIL:x@y lands in One.
  // The first END closes One and the second END is stray. Two closes normally, and the last card,
  // never closed, is dropped.
  const std::vector<vCard> cards = parseVCards(
      "FN:Outside\r\nBEGIN:VCARD\r\nFN:One\r\nBEGIN:VCARD\r\nEMAIL:x@y\r\nEND:VCARD\r\nEND:VCARD\r\n"
      "BEGIN:VCARD\r\nFN:Two\r\nEND:VCARD\r\nBEGIN:VCARD\r\nFN:Never closed\r\n");
  ASSERT_EQ(cards.size(), 2u);
  EXPECT_EQ(vCardToContact(cards[0]).display_name, "One");
  EXPECT_EQ(vCardToContact(cards[0]).email, "x@y");
  EXPECT_EQ(vCardToContact(cards[1]).display_name, "Two");
}

TEST(VCardReadTest, ValuesRunToTheLineEnd) {
  struct Case {
    const char* line;
    std::string ContactRecord::*field;
    const char* expected;
  };
  // The first colon outside quotes ends the name and parameters. Folded lines join with all their
  // leading spaces or tab dropped, so four spaces give FoldedName. An empty NOTE on either side
  // leaves kept in place. A quoted-printable value ending in = just before END:VCARD keeps the =,
  // and the card still closes.
  const std::vector<Case> cases = {
      {"NOTE:Call at 10:30\r\n", &ContactRecord::remark, "Call at 10:30"},
      {"URL:http://example.com:8080/x\r\n", &ContactRecord::website, "http://example.com:8080/x"},
      {"URL:data:text/plain,hi\r\n", &ContactRecord::website, "data:text/plain,hi"},
      {"FN:Folded\r\n    Name\r\n", &ContactRecord::display_name, "FoldedName"},
      {"FN:Tab\r\n\tName\r\n", &ContactRecord::display_name, "TabName"},
      {"NOTE:C:\\temp\\n stays\r\n", &ContactRecord::remark, "C:\\temp\\n stays"},
      {"TITLE;X-LABEL=\"a:b\":Boss\r\n", &ContactRecord::title, "Boss"},
      {"X-QQ:10001\r\nX-WECHAT:wx\r\n", &ContactRecord::qq, "10001"},
      {"X-WECHAT:wx\r\n", &ContactRecord::wechat, "wx"},
      {"NOTE:\r\nNOTE:kept\r\nNOTE:\r\n", &ContactRecord::remark, "kept"},
      {"NOTE;ENCODING=QUOTED-PRINTABLE:A=3DB=\r\n", &ContactRecord::remark, "A=B="},
  };
  // The member pointer picks the field each case checks.
  for (const Case& c : cases) EXPECT_EQ(contactOf(card21(c.line)).*(c.field), c.expected) << c.line;
}

TEST(VCardReadTest, Version30And40EscapesAreDecodedAnd21KeepsThem) {
  const std::string body = "ORG:Acme\\, Inc.;Sales\\;East\r\nNOTE:one\\ntwo\\Nthree \\\\ \\x\r\n";
  const ContactRecord v30 = contactOf("BEGIN:VCARD\r\nVERSION:3.0\r\n" + body + "END:VCARD\r\n");
  EXPECT_EQ(v30.company, "Acme, Inc.");
  EXPECT_EQ(v30.depart, "Sales;East");
  EXPECT_EQ(v30.remark, "one\ntwo\nthree \\ \\x");
  const ContactRecord v40 = contactOf("BEGIN:VCARD\r\nVERSION:4.0\r\n" + body + "END:VCARD\r\n");
  EXPECT_EQ(v40.remark, v30.remark);
  const ContactRecord v21 = contactOf(card21(body));
  EXPECT_EQ(v21.company, "Acme\\, Inc.");
  EXPECT_EQ(v21.depart, "Sales\\");
  EXPECT_EQ(v21.remark, "one\\ntwo\\Nthree \\\\ \\x");
}

TEST(VCardReadTest, TelephoneRule) {
  struct Case {
    const char* lines;
    const char* tel;
  };
  // A TEL typed both CELL and VOICE wins in either order and in every spelling of its types.
  // Without one, TEL;CELL:3 before TEL;HOME:2 gives 3, and a lone TEL;HOME gives 2. A uri value
  // loses its tel: prefix in either letter case, and a quoted TYPE list is split on its comma.
  const std::vector<Case> cases = {
      {"TEL;TYPE=CELL,VOICE:1\r\n", "1"},
      {"TEL;CELL;VOICE:1\r\n", "1"},
      {"TEL;type=cell;type=voice:1\r\n", "1"},
      {"TEL;HOME:2\r\nTEL;CELL;VOICE:1\r\n", "1"},
      {"TEL;CELL;VOICE:1\r\nTEL;HOME:2\r\n", "1"},
      {"TEL;HOME:2\r\n", "2"},
      {"TEL;CELL:3\r\nTEL;HOME:2\r\n", "3"},
      {"TEL;VALUE=uri;TYPE=\"voice,cell\":tel:+86-139\r\n", "+86-139"},
      {"TEL;VALUE=uri;TYPE=work:TEL:+1-555\r\n", "+1-555"},
  };
  for (const Case& c : cases) EXPECT_EQ(contactOf(card21(c.lines)).tel, c.tel) << c.lines;
}

TEST(VCardReadTest, QuotedPrintableAndCharsets) {
  struct Case {
    const char* lines;
    std::string ContactRecord::*field;
    const char* expected;
  };
  // A bare QUOTED-PRINTABLE parameter and lowercase parameters also switch decoding on. Soft
  // breaks are joined before the bytes are decoded, so a UTF-8 character cut by one still comes
  // out whole. ORG is split on plain semicolons before decoding, so =3B stays inside the company.
  const std::vector<Case> cases = {
      {"FN;ENCODING=QUOTED-PRINTABLE:=41=42=43\r\n", &ContactRecord::display_name, "ABC"},
      {"FN;QUOTED-PRINTABLE:=41=42=43\r\n", &ContactRecord::display_name, "ABC"},
      {"FN;encoding=quoted-printable:=41=\r\n=42\r\n", &ContactRecord::display_name, "AB"},
      {"FN;CHARSET=GBK;ENCODING=QUOTED-PRINTABLE:=D5=C5=C8=FD\r\n", &ContactRecord::display_name, "张三"},
      {"FN;CHARSET=GB2312:\xD5\xC5\xC8\xFD\r\n", &ContactRecord::display_name, "张三"},
      {"FN:\xD5\xC5\xC8\xFD\r\n", &ContactRecord::display_name, "张三"},
      {"FN;CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:=E5=BC=\r\n=A0=E4=B8=89\r\n", &ContactRecord::display_name, "张三"},
      {"NOTE;ENCODING=QUOTED-PRINTABLE:a=0D=0Ab=\r\nc\r\n", &ContactRecord::remark, "a\r\nbc"},
      {"ORG;CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:=E5=85=AC=E5=8F=B8;=E9=83=A8\r\n", &ContactRecord::depart, "部"},
      {"ORG;ENCODING=QUOTED-PRINTABLE:A=3BB;C\r\n", &ContactRecord::company, "A;B"},
      {"FN;ENCODING=QUOTED-PRINTABLE:=\r\nEND:VCARD\r\n", &ContactRecord::display_name, "="},
      {"FN;CHARSET=UTF-8:\xE5\xBC\r\n", &ContactRecord::display_name, "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) EXPECT_EQ(contactOf(card21(c.lines)).*(c.field), c.expected) << c.lines;
}

TEST(VCardReadTest, ArbitraryTextNeverBreaksTheReader) {
  // Pieces of real cards and stray bytes in random order: every result must be a well-formed card.
  const std::vector<std::string> pieces = {"BEGIN:VCARD",
                                           "END:VCARD",
                                           "begin:vcard",
                                           "VERSION:3.0",
                                           "VERSION:4.0",
                                           "\r\n",
                                           "\n",
                                           "\r",
                                           " ",
                                           "\t",
                                           "=",
                                           "=\r\n",
                                           "=0",
                                           "=ZZ",
                                           ":",
                                           ";",
                                           "\"",
                                           "\\",
                                           "\\n",
                                           ",",
                                           ".",
                                           "item1.",
                                           "FN",
                                           "TEL",
                                           "ORG",
                                           "NOTE",
                                           ";ENCODING=QUOTED-PRINTABLE",
                                           ";CHARSET=GBK",
                                           ";CHARSET=NOPE",
                                           ";TYPE=\"a,b",
                                           "tel:",
                                           std::string(1, '\0'),
                                           "\xFF",
                                           "\xE5\xBC",
                                           "\xEF\xBB\xBF"};
  // A fixed seed gives every run the same 3000 texts, so a failure comes back on the next run.
  std::mt19937 random(20241214);
  int cards = 0;
  for (int round = 0; round < 3000; ++round) {
    // Together with the END added below, rounds with remainder 0 by 4 have both BEGIN and END,
    // remainder 1 only END, remainder 2 only BEGIN, and remainder 3 neither.
    std::string text = round % 2 == 0 ? "BEGIN:VCARD\r\n" : "";
    // From zero to 39 pieces, so some texts hold nothing past the opening line.
    const int count = static_cast<int>(random() % 40);
    for (int i = 0; i < count; ++i) text += pieces[random() % pieces.size()];
    if (round % 4 < 2) text += "\r\nEND:VCARD\r\n";
    for (const vCard& card : parseVCards(text)) {
      ++cards;
      const ContactRecord contact = vCardToContact(card);
      for (const std::string* field : {&contact.display_name, &contact.tel, &contact.remark, &contact.company}) {
        EXPECT_TRUE(mailcore::charset::isValidUTF8(*field)) << text;
      }
      // The written text is discarded; the call only has to return for a card read from any text.
      writeVCards(card);
    }
  }
  // The 750 rounds with both BEGIN and END make this bound reachable. It shows the checks above
  // ran on real cards.
  EXPECT_GT(cards, 500);
}

TEST(VCardReadTest, DecodeQuotedPrintable) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Lowercase hex is decoded, and soft breaks may end in CRLF or in LF alone. =00 adds no byte. A
  // trailing =, a cut-off escape or a non-hex digit stays as literal text.
  const std::vector<Case> cases = {
      {"=41=62", "Ab"},  {"=e5=bc=a0", "\xE5\xBC\xA0"},
      {"a=\r\nb", "ab"}, {"a=\nb", "ab"},
      {"a=00b", "ab"},   {"a=", "a="},
      {"a=4", "a=4"},    {"a=G1b", "a=G1b"},
      {"=", "="},        {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(decodeQp(c.in), c.out) << c.in;
  // decodeQuotedPrintable appends to its output rather than replacing it.
  std::string out = "kept ";
  decodeQuotedPrintable("=41", out);
  EXPECT_EQ(out, "kept A");
}

TEST(VCardModelTest, ParametersAndProperties) {
  // A TYPE with a comma list becomes one parameter per value, with each value's case kept. A bare
  // name with no = becomes kOther, and the sixth parameter is the final bare PREF.
  const vCardParameterList params = vCardParameter::parseList("TYPE=HOME,pref;ENCODING=BASE64;CHARSET=utf-8;X-Y;PREF");
  ASSERT_EQ(params.size(), 6u);
  EXPECT_EQ(params[0], vCardParameter(vCardParameter::kType, "HOME"));
  EXPECT_EQ(params[1], vCardParameter(vCardParameter::kType, "pref"));
  EXPECT_EQ(params[2], vCardParameter(vCardParameter::kEncoding, "BASE64"));
  EXPECT_EQ(params[3], vCardParameter(vCardParameter::kCharset, "utf-8"));
  EXPECT_EQ(params[4], vCardParameter(vCardParameter::kOther, "X-Y"));
  // Writing gives TYPE values bare and uppercased, uppercases the charset value and keeps the
  // encoding's name.
  EXPECT_EQ(vCardParameter::listToString(params), "HOME;PREF;ENCODING=BASE64;CHARSET=UTF-8;X-Y;PREF");

  // The trailing empty part of A;B; is dropped from values. value joins the parts with semicolons,
  // and toString uppercases the lowercase name.
  const vCardProperty org("org", "A;B;", "");
  EXPECT_EQ(org.values(), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(org.value(), "A;B");
  EXPECT_EQ(org.toString(), "ORG:A;B");

  // A VERSION line, an empty value, a line with no colon and a line with no name give no property.
  // Of the four lines in the last call, only FN and EMAIL come before END:VCARD, and they give the
  // two properties.
  EXPECT_TRUE(parseVCardLines("VERSION:2.1").empty());
  EXPECT_TRUE(parseVCardLines("NOTE:").empty());
  EXPECT_TRUE(parseVCardLines("NOTE").empty());
  EXPECT_TRUE(parseVCardLines(":value").empty());
  EXPECT_EQ(parseVCardLines("FN:A\nEMAIL:b\nEND:VCARD\nNOTE:c").size(), 2u);
}

TEST(VCardModelTest, AddPropertyReplacesOnlyTheSameNameAndParameters) {
  vCard card;
  // A property replaces the earlier one with the same name and parameters in its place. So c@x
  // takes index 0, and b@x, with WORK, stays after it.
  card.addProperties(parseVCardLines("EMAIL;HOME:a@x"));
  card.addProperties(parseVCardLines("EMAIL;WORK:b@x"));
  card.addProperties(parseVCardLines("EMAIL;HOME:c@x"));
  ASSERT_EQ(card.properties().size(), 2u);
  EXPECT_EQ(card.properties()[0].value(), "c@x");
  EXPECT_EQ(card.properties()[1].value(), "b@x");
  EXPECT_EQ(vCardToContact(card).email, "b@x");  // the later line of the card sets the contact
}

TEST(VCardModelTest, ExportFileNames) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Slash, backslash and colon become underscores, while dots are kept, so .. stays and
  // ../../etc/passwd only loses its slashes. A NUL byte is removed, so nul\0l gives null.
  const std::vector<Case> cases = {
      {"Ann", "Ann"},
      {"a/b\\c:d", "a_b_c_d"},
      {"..", ".."},
      {"../../etc/passwd", ".._.._etc_passwd"},
      {std::string("nul\0l", 5), "null"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(vCardFileNameOf(c.in), c.out) << c.in;
  EXPECT_EQ(vCardFileNameOf(std::string(300, 'a')).size(), 200u);
  const std::string chinese = vCardFileNameOf(std::string(199, 'a') + "张三");
  // 199 bytes of a plus one three-byte character make 202 bytes, over the 200 cap, so that
  // character is dropped whole.
  EXPECT_EQ(chinese, std::string(199, 'a'));  // never half a character
}

}  // namespace
