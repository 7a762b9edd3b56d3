// Protected mail end to end: identity A encrypts and signs, the mail passes the SMTP sink and an IMAP
// APPEND/FETCH, Python's email module reads it, and other processes decrypt it as other identities.
#include <nlohmann/json.hpp>

#include <cstdlib>

#include "ferrix/ferrix.h"
#include <cstring>

#include "runtime/FileUtil.h"
#include "security/SecurityTestSupport.h"
#include "support/peers/DovecotPeer.h"
#include "support/peers/SmtpSinkPeer.h"

namespace securitytest {
namespace {

// Repeated on every body line, so a search of the written file for this text shows whether any
// clear body got into it.
constexpr char kSecret[] = "the body only the recipients may read";

// Covers the headers a protected mail must keep or drop: Bcc must vanish, while the encoded
// Subject must come back readable from the describe step.
const char kHeaders[] =
    "From: Alice <alice@example.test>\n"
    "To: Bob <bob@example.test>\n"
    "Cc: dave@example.test\n"
    "Bcc: erin@example.test\n"
    "Subject: =?UTF-8?B?5rWL6K+V6YKu5Lu2?=\n"
    "Date: Mon, 14 Dec 2026 10:00:00 +0800\n"
    "Message-ID: <m1@example.test>\n"
    "References: <m0@example.test>\n"
    "MIME-Version: 1.0\n"
    "Content-Type: text/plain; charset=utf-8\n";

std::string sourceBody() {
  std::string body;
  for (int i = 0; i < 60; ++i) body += std::string(kSecret) + " line " + std::to_string(i) + "\r\n";
  return body;
}

// The source as it travels: every Bcc line left out.
std::string withoutBcc(const std::string& source) {
  // Cuts from the first "Bcc: " to just past the CR LF that ends its line, the +2 stepping over
  // that pair; the written source must therefore use CR LF line ends.
  const std::size_t at = source.find("Bcc: ");
  return source.substr(0, at) + source.substr(source.find("\r\n", at) + 2);
}

// Runs the Python script's describe mode on the file and parses its standard output as JSON; a
// non-zero status is reported with the script's output before the parse.
nlohmann::json describe(const std::string& file) {
  const ProgramResult r = runProgram({"/usr/bin/python3", SECURITY_TRANSPORT_SCRIPT, "describe", file});
  EXPECT_EQ(0, r.status) << r.output;
  return nlohmann::json::parse(r.output);
}

// Changes one Base64 character in the middle of the payload part.
std::string tamperPayload(std::string mail) {
  // The payload part's body starts after the blank line that follows its filename header and ends
  // at the next boundary line, found as CR LF followed by two dashes.
  const std::size_t part = mail.find("filename=\"payload.fxm\"\r\n\r\n");
  const std::size_t start = part + std::strlen("filename=\"payload.fxm\"\r\n\r\n");
  const std::size_t end = mail.find("\r\n--", start);
  // Starts at the middle of the payload and steps past any CR or LF, so a Base64 character is
  // changed, not a line break.
  std::size_t at = start + (end - start) / 2;
  while (mail[at] == '\r' || mail[at] == '\n') ++at;
  // Any character becomes a different one: 'A' turns into 'B' and everything else into 'A'.
  mail[at] = mail[at] == 'A' ? 'B' : 'A';
  return mail;
}

class SecurityMailTest : public SecurityTest {
 protected:
  // The key server and engine come up before any test calls enrol; init_engine must report 0 here,
  // and each test then starts from the same written source file.
  void SetUp() override {
    SecurityTest::SetUp();
    startKeyServer();
    ASSERT_EQ(0, SecurityTool::init_engine());
    source_ = writeMessage(path("source.eml"), kHeaders, sourceBody());
  }

  // Registers identities that other processes use, then logs them out of this one.
  void enrolElsewhere(const std::vector<std::string>& identities) {
    // Each identity is enrolled, then logged out of this process's engine, so only a runPeer
    // process that logs in itself can decrypt as it.
    for (const auto& identity : identities) {
      enrol(identity);
      const int handle = SecurityTool::getEngineHandle();
      Logout(handle);
      LogoutWithUser(handle, identity.c_str());
      ASSERT_EQ(SecurityTool::kKeyNotReady, SecurityTool::isKeyReady(identity));
    }
  }

  // Always decrypts as kAlice, handing over the mail's own bytes and size; on failure the tests
  // expect out.data to stay null.
  int decrypt(const std::string& mail, EngineBuffer& out) {
    return SecurityTool::decryMailMemNoCopy(mail.data(), mail.size(), out, kAlice);
  }

  std::string source_;
};

// kAlice is not enrolled here, so both signing flags fail for lack of her key, and neither attempt
// may leave a target file behind.
TEST_F(SecurityMailTest, SigningWithoutTheSendersKeyWritesNothing) {
  const std::string target = path("signed.eml");
  EXPECT_EQ(FERRIX_E_NO_SIGNING_KEY, SecurityTool::encryMailFile(source_, target, 11, kAlice));
  EXPECT_EQ(FERRIX_E_NO_SIGNING_KEY, SecurityTool::encryMailFile(source_, target, 1, kAlice));
  EXPECT_FALSE(FileUtil::fileExists(target));
}

TEST_F(SecurityMailTest, ThroughSmtpAndImapToEveryRecipient) {
  // Bob, Carol, Dave and Erin are enrolled for other processes first; Alice, enrolled last, is the
  // one this process signs with.
  enrolElsewhere({kBob, kCarol, kDave, kErin});
  enrol(kAlice);
  const std::string target = path("protected.eml");
  ASSERT_EQ(1, SecurityTool::encryMailFile(source_, target, 11, kAlice));
  const std::string written = testsupport::readFile(target);
  EXPECT_EQ(std::string::npos, written.find(kSecret));
  // The blind copy's identity, as written or upper-cased as the engine keys it; the whole of it, as
  // four letters turn up by chance in a few kilobytes of base64 (once in some thousand runs).
  EXPECT_EQ(std::string::npos, written.find(kErin));
  // The upper-cased form is checked as well, as the engine keys identities that way.
  EXPECT_EQ(std::string::npos, written.find("ERIN@EXAMPLE.TEST"));

  testpeers::SmtpSinkPeer sink;
  // The SMTP envelope names Bob, Dave and Erin, so the blind copy is sent the same bytes; the sink
  // must hold exactly one message.
  ProgramResult sent = runProgram({"/usr/bin/python3", SECURITY_TRANSPORT_SCRIPT, "smtp", std::to_string(sink.port()),
                                   kAlice, std::string(kBob) + "," + kDave + "," + kErin, target});
  ASSERT_EQ(0, sent.status) << sent.output;
  const std::vector<std::string> delivered = sink.messages();
  ASSERT_EQ(1u, delivered.size());
  testsupport::writeFile(path("delivered.eml"), delivered[0]);
  // The delivered message is appended to Alice's IMAP mailbox and fetched back, so the mail
  // checked below has made both trips.
  testpeers::DovecotPeer dovecot;
  ProgramResult fetched =
      runProgram({"/usr/bin/python3", SECURITY_TRANSPORT_SCRIPT, "imap", std::to_string(dovecot.imapPort()),
                  testpeers::kAlice.name, testpeers::kAlice.password, path("delivered.eml"), path("fetched.eml")});
  ASSERT_EQ(0, fetched.status) << fetched.output;

  const nlohmann::json mail = describe(path("fetched.eml"));
  const auto& headers = mail["headers"];
  // Flag 11 without a detached envelope gives this marker and no X-IBC-ENC-TYPE; the Bcc header
  // must not survive into the sent form.
  EXPECT_EQ("encrypted signed", headers["X-IBC-SecMail"]);
  EXPECT_FALSE(headers.contains("Bcc"));
  EXPECT_FALSE(headers.contains("X-IBC-ENC-TYPE"));
  EXPECT_EQ("测试邮件", headers["Subject"]);
  for (const char* name : {"From", "To", "Cc", "Date", "Message-ID", "References"}) {
    EXPECT_TRUE(headers.contains(name)) << name;
  }
  std::vector<std::string> types;
  for (const auto& part : mail["parts"]) types.push_back(part["type"]);
  // The order of part types the describe step reports; the inline image carries the envelope's
  // fixed content id and the XML part lists the signer and recipients.
  const std::vector<std::string> expected = {"multipart/mixed", "multipart/related", "text/html", "image/jpeg",
                                             "application/xml", "application/x-ferrix-mail"};
  EXPECT_EQ(expected, types);
  EXPECT_EQ("<000101c8d800$4560b728$_CDOSYS2.0>", mail["parts"][3]["cid"]);
  EXPECT_TRUE(mail["parts"][3]["jpeg"].get<bool>());
  const std::string keys = mail["parts"][4]["text"];
  EXPECT_NE(std::string::npos, keys.find("<signer>alice@example.test</signer>"));
  EXPECT_NE(std::string::npos, keys.find("<recipient identity=\"bob@example.test\">"));
  // A bare recipient element, with no identity attribute, stands for the blind copy, whose address
  // must appear nowhere in the mail.
  EXPECT_NE(std::string::npos, keys.find("<recipient>"));
  // The Python email module must find no defects in the fetched mail.
  EXPECT_EQ(0, mail["defects"].get<int>());

  // The clear text is the source minus its Bcc line, and the named recipients exclude Erin, so a
  // blind copy cannot learn who else was blind.
  const std::string expectedSource = withoutBcc(testsupport::readFile(source_));
  const std::string named = "bob@example.test,dave@example.test";
  EngineBuffer own;
  ASSERT_EQ(1, decrypt(testsupport::readFile(path("fetched.eml")), own));
  EXPECT_EQ(expectedSource, own.dataString());
  EXPECT_EQ(kAlice, own.signers());
  EXPECT_EQ(named, own.recipients());

  // Bob, a named recipient, and Erin, the blind copy, each log in and decrypt in a separate
  // process and must get the same source, signer and recipient list.
  for (const char* identity : {kBob, kErin}) {
    const ProgramResult peer = runPeer(identity, {"decrypt", identity, pinOf(identity), path("fetched.eml"),
                                                  path(std::string("clear-") + identity)});
    EXPECT_EQ("1", outputValue(peer.output, "login")) << peer.output;
    EXPECT_EQ("1", outputValue(peer.output, "code")) << identity;
    EXPECT_EQ(kAlice, outputValue(peer.output, "signer"));
    EXPECT_EQ(named, outputValue(peer.output, "recipients"));
    EXPECT_EQ(expectedSource, testsupport::readFile(path(std::string("clear-") + identity)));
  }
  // Carol was enrolled but never addressed: the engine refuses with FERRIX_E_NOT_RECIPIENT, gives
  // no data and writes no file, yet still reports the recipient list, this time with Alice first.
  const ProgramResult carol =
      runPeer(kCarol, {"decrypt", kCarol, pinOf(kCarol), path("fetched.eml"), path("clear-carol")});
  EXPECT_EQ(std::to_string(FERRIX_E_NOT_RECIPIENT), outputValue(carol.output, "code"));
  EXPECT_EQ("alice@example.test," + named, outputValue(carol.output, "recipients"));
  EXPECT_EQ("0", outputValue(carol.output, "hasdata"));
  EXPECT_FALSE(FileUtil::fileExists(path("clear-carol")));
}

TEST_F(SecurityMailTest, AChangedByteFailsWithItsCode) {
  enrol(kAlice);
  const struct {
    int flag;
    int code;
  } cases[] = {{1, FERRIX_E_BAD_SIGNATURE}, {11, FERRIX_E_INTEGRITY}};
  for (const auto& c : cases) {
    const std::string target = path("tamper-" + std::to_string(c.flag));
    ASSERT_EQ(1, SecurityTool::encryMailFile(source_, target, c.flag, kAlice));
    const std::string mail = testsupport::readFile(target);
    EngineBuffer intact;
    // The untouched mail must decrypt first, so the failure that follows comes from the changed
    // character alone.
    ASSERT_EQ(1, decrypt(mail, intact)) << c.flag;
    EngineBuffer out;
    EXPECT_EQ(c.code, decrypt(tamperPayload(mail), out)) << c.flag;
    EXPECT_EQ(nullptr, out.data);
  }
}

TEST_F(SecurityMailTest, EveryTruncationFailsWithoutData) {
  enrol(kAlice);
  for (int flag : {1, 10, 11}) {
    const std::string target = path("truncated-" + std::to_string(flag));
    ASSERT_EQ(1, SecurityTool::encryMailFile(source_, target, flag, kAlice));
    const std::string mail = testsupport::readFile(target);
    // Only the final line end may go; anything shorter is a damaged mail.
    const std::size_t step = mail.size() / 300 + 1;
    // The loop stops while at least three bytes are still missing, so every prefix tried is
    // shorter than the mail without its final CR LF.
    for (std::size_t length = 0; length + 2 < mail.size(); length += length + 40 < mail.size() ? step : 1) {
      EngineBuffer out;
      const int r = decrypt(mail.substr(0, length), out);
      ASSERT_NE(1, r) << "flag " << flag << " length " << length;
      ASSERT_EQ(nullptr, out.data);
    }
  }
}

TEST_F(SecurityMailTest, AChangedByteAnywhereGivesTheSourceOrAnError) {
  enrol(kAlice);
  const std::string expected = withoutBcc(testsupport::readFile(source_));
  for (int flag : {1, 11}) {
    const std::string target = path("flipped-" + std::to_string(flag));
    ASSERT_EQ(1, SecurityTool::encryMailFile(source_, target, flag, kAlice));
    const std::string mail = testsupport::readFile(target);
    // About 400 evenly spaced positions per mail, in the headers, the envelope and the payload
    // alike.
    for (std::size_t at = 0; at < mail.size(); at += mail.size() / 400 + 1) {
      std::string changed = mail;
      // XOR with 0x21 always changes the byte; 'A' (0x41) becomes 0x60.
      changed[at] = static_cast<char>(changed[at] ^ 0x21);
      EngineBuffer out;
      // A change the engine does not check may still decrypt, but then the result must be the
      // exact source; any other result must leave no data.
      if (decrypt(changed, out) == 1) {
        ASSERT_EQ(expected, out.dataString()) << "flag " << flag << " at " << at;
      } else {
        ASSERT_EQ(nullptr, out.data);
      }
    }
  }
}

TEST_F(SecurityMailTest, PlainOrDamagedInputIsNotAProtectedMail) {
  enrol(kAlice);
  // The plain source, an empty string, blank lines only, a marker header with no protected parts,
  // and 5000 dashes must each be rejected as not protected.
  const std::string inputs[] = {testsupport::readFile(source_), "", "\r\n\r\n", "X-IBC-SecMail: signed\r\n\r\nbody",
                                std::string(5000, '-')};
  for (const auto& input : inputs) {
    EngineBuffer out;
    EXPECT_EQ(FERRIX_E_NOT_PROTECTED_MAIL, decrypt(input, out));
    EXPECT_EQ(nullptr, out.data);
  }
}

TEST_F(SecurityMailTest, FlagAndTemplateTable) {
  enrol(kAlice);
  // The expected template text is built from CR LF-ended KEY=path lines under the default envelope
  // folder.
  const std::string def = "./config/default-envelope/";
  const std::string standard = "KUV_XML_TEMPLATE_FILE=" + def + "kuv.template\r\n";
  // Cases marked separateSet expect the two separate-mode body parts in place of the one standard
  // template.
  const std::string separate = "PD_BODY_TEMPLATE_FILE_START=" + def + "pd.html_part0\r\nPD_BODY_TEMPLATE_FILE_END=" +
                               def + "pd.html_part1\r\n";
  // Every case ends with the body file and the inline image, the image keyed by its content id.
  const std::string tail = "PLIMO_BODY_FILE=" + def + "body.html\r\nPLIMO_INLINERES_FILE1=" + def +
                           "evp.jpg\r\nPLIMO_INLINERES_IDENTITY1=<000101c8d800$4560b728$_CDOSYS2.0>\r\n";
  const struct {
    int flag;
    int mode;
    unsigned flags;
    bool separateSet;
    const char* kind;  // X-IBC-SecMail, or null when the engine refuses the flags
    bool detached;     // "X-IBC-ENC-TYPE"
  } cases[] = {
      {0, 0, 0, false, nullptr, false},
      {1, 0, 0x10000002, false, "signed", false},
      {1, 2, 0x2000002, false, "signed", false},
      {10, 0, 0x10000003, false, "encrypted", false},
      {11, 0, 0x10000004, false, "encrypted signed", false},
      {20, 1, 0x2000003, false, "encrypted", true},
      {21, 2, 0x2000007, true, "encrypted signed", true},
      {21, 0, 4, false, "encrypted signed", false},
      {20, 0, 0, false, nullptr, false},
      {31, 0, 0, false, nullptr, false},
  };
  // Each row is checked three ways: the configuration the engine builds, the mode read back from
  // enc.mode, and an actual encryption under that mode.
  for (const auto& c : cases) {
    const MailFileConfig config = SecurityTool::getEncryptSignMailFileConfigBy(c.flag, c.mode);
    EXPECT_EQ(c.flags, config.flags) << c.flag << "/" << c.mode;
    EXPECT_EQ((c.separateSet ? separate : standard) + tail, config.text) << c.flag << "/" << c.mode;
    // The mode file is rewritten before each encryption, so the mode the engine reads for a row is
    // that row's own.
    testsupport::writeFile(path("config/enc.mode"), std::to_string(c.mode) + "\r\n");
    EXPECT_EQ(c.mode, SecurityTool::getCurrentEncryptMode());
    const std::string target = path("flag-" + std::to_string(c.flag) + "-" + std::to_string(c.mode));
    const int r = SecurityTool::encryMailFile(source_, target, c.flag, kAlice);
    // Flags 0, 31, and 20 under mode 0 are refused with FERRIX_E_INVALID_ARGUMENT and write no
    // file.
    if (c.kind == nullptr) {
      EXPECT_EQ(FERRIX_E_INVALID_ARGUMENT, r) << c.flag;
      EXPECT_FALSE(FileUtil::fileExists(target));
      continue;
    }
    ASSERT_EQ(1, r) << c.flag << "/" << c.mode;
    const nlohmann::json mail = describe(target);
    EXPECT_EQ(c.kind, mail["headers"]["X-IBC-SecMail"]) << c.flag;
    EXPECT_EQ(c.detached ? "Part-detached Encryption" : "", mail["headers"].value("X-IBC-ENC-TYPE", ""));
    // Part 2 is the envelope's HTML; only the separate-mode envelope holds the marker text
    // searched for here.
    const std::string html = mail["parts"][2]["text"];
    EXPECT_EQ(c.separateSet, html.find("分别加密") != std::string::npos) << c.flag;
    EngineBuffer out;
    EXPECT_EQ(1, decrypt(testsupport::readFile(target), out)) << c.flag;
  }
  // Bits the engine does not know, or both envelopes at once.
  const int handle = SecurityTool::getEngineHandle();
  // Raw flag words passed straight to the engine call, bypassing the table, must be refused
  // without a file being written.
  for (unsigned flags : {0x10000102u, 0x12000004u, 0x10000005u, 0x40000002u}) {
    const std::string target = path("bits");
    EXPECT_EQ(FERRIX_E_INVALID_ARGUMENT,
              EncryptSignMailFileEx(handle, kAlice, source_.c_str(), flags, target.c_str(), "", 0));
    EXPECT_FALSE(FileUtil::fileExists(target));
  }
}

// A style folder that holds the separate-mode envelope's two parts under their names gives both,
// and the engine wraps the mail in them.
TEST_F(SecurityMailTest, SeparateModeTakesBothEnvelopePartsOfTheStyleFolder) {
  ::setenv("PLIMO_STYLE", "plain", 1);
  // Only the two separate-mode parts exist under the plain style, so the template text must point
  // both of them there.
  ASSERT_TRUE(FileUtil::makeDirs("config/plain-envelope"));
  testsupport::writeFile("config/plain-envelope/pd.html_part0", "<html><body><p>PLAIN-START</p>");
  testsupport::writeFile("config/plain-envelope/pd.html_part1", "<p>PLAIN-END</p></body></html>");
  const std::string text = SecurityTool::getEncryptSignMailFileConfigBy(21, 2).text;
  EXPECT_NE(std::string::npos, text.find("PD_BODY_TEMPLATE_FILE_START=./config/plain-envelope/pd.html_part0\r\n")) << text;
  EXPECT_NE(std::string::npos, text.find("PD_BODY_TEMPLATE_FILE_END=./config/plain-envelope/pd.html_part1\r\n")) << text;

  enrol(kAlice);
  testsupport::writeFile(path("config/enc.mode"), "2\r\n");
  const std::string target = path("plain-style.eml");
  ASSERT_EQ(1, SecurityTool::encryMailFile(source_, target, 21, kAlice));
  const std::string html = describe(target)["parts"][2]["text"];
  ::unsetenv("PLIMO_STYLE");
  EXPECT_NE(std::string::npos, html.find("PLAIN-START")) << html;
  EXPECT_NE(std::string::npos, html.find("PLAIN-END")) << html;
}

TEST_F(SecurityMailTest, MissingTemplateFailsAndMissingEncModeIsStandard) {
  enrol(kAlice);
  ::unlink("config/enc.mode");
  EXPECT_EQ(0, SecurityTool::getCurrentEncryptMode());
  ::unlink("config/default-envelope/body.html");
  const std::string target = path("no-template.eml");
  // With the body template gone, encryption fails with a file error rather than writing a mail
  // without its envelope.
  EXPECT_EQ(FERRIX_E_FILE_IO, SecurityTool::encryMailFile(source_, target, 11, kAlice));
  EXPECT_FALSE(FileUtil::fileExists(target));
}

TEST_F(SecurityMailTest, InUsbModeAMissingSignerKeyAsksForTheUsbKey) {
  // Switching keys automatically finds no stored PIN yet.
  SecurityTool::setUsbAutoSwitchForTests(true);
  SetupValues v;
  v.m_UseIBC = "1";
  v.m_IBCAddress = server_->address();
  v.m_IBCKey = "1";
  v.m_SOAPTimeout = "5";
  int result = 0;
  // Setting m_IBCKey to "1" moves key storage to 2, so the signer's key is now looked for on a USB
  // key.
  ASSERT_EQ(1, SecurityTool::SetGlobalAttr(v, result));
  ASSERT_EQ(2, SecurityTool::getKeyStorage());
  const std::string target = path("usb.eml");
  // Alice's key on USB needs a PIN that is not stored yet, so the call asks for it; with no
  // identity given, the result is simply no signing key.
  EXPECT_EQ(SecurityTool::kNoUsbKeyPin, SecurityTool::encryMailFile(source_, target, 11, kAlice));
  EXPECT_EQ(FERRIX_E_NO_SIGNING_KEY, SecurityTool::encryMailFile(source_, target, 11, ""));
  EXPECT_FALSE(FileUtil::fileExists(target));
}

TEST(SecurityMailStyleTest, AStyleFolderFallsBackFilePerFile) {
  testsupport::TempDir dir;
  // Runs in its own temporary folder, since template paths are resolved relative to the working
  // directory.
  ASSERT_EQ(0, ::chdir(dir.path().c_str()));
  ASSERT_TRUE(FileUtil::makeDirs("config/blue-envelope"));
  testsupport::writeFile("config/blue-envelope/body.html", "blue");
  ::setenv("PLIMO_STYLE", "blue", 1);
  // The blue style holds body.html, so its own copy is used; evp.jpg is missing there, so that
  // entry falls back to the default envelope.
  EXPECT_EQ("PLIMO_BODY_FILE=./config/blue-envelope/body.html\r\n",
            SecurityTool::getTemplatePath("PLIMO_BODY_FILE", "body.html", true));
  EXPECT_EQ("PLIMO_INLINERES_FILE1=./config/default-envelope/evp.jpg\r\n",
            SecurityTool::getTemplatePath("PLIMO_INLINERES_FILE1", "evp.jpg", true));
  // With false as the last argument the value is written as given, not as a path.
  EXPECT_EQ("X=<id>\r\n", SecurityTool::getTemplatePath("X", "<id>", false));
  ::unsetenv("PLIMO_STYLE");
  // Moves out of the temporary folder before dir is destroyed.
  ASSERT_EQ(0, ::chdir("/"));
}

}  // namespace
}  // namespace securitytest
