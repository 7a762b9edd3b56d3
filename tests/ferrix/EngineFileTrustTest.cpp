// The key server's parameters and the revocation list the engine keeps in its key folder are read
// only when they are the user's own, as a key file is: another user's, a link, one others may write
// or one reached through a link is named in the engine's log and taken as none, so the configured
// server is asked again, and the file is written anew through no link. A temporary file a killed
// writer left there goes when the folder is next written, once that writer no longer runs.
#include "FerrixTestSupport.h"

#include "support/DistrustedFiles.h"

#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

namespace ferrixtest {
namespace {

constexpr char kNobody[] = "nobody@example.com";
constexpr char kRevoked[] = "eve@example.com";

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

class EngineFileTrust : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    configured_ = std::make_unique<KeyServerProcess>(dir_ / "configured");
    chosen_ = std::make_unique<KeyServerProcess>(dir_ / "chosen");
  }

  std::string fileOf(const std::string& name) const { return keyFolder_ + "/" + name; }
  std::string engineLog() const { return testsupport::readFile(dir_ / "engine.txt"); }

  // Puts `content` in the key folder's file `name` as the user's own (0600) in place of what is
  // there, a link removed itself and a moved key folder put back.
  void putOwn(const std::string& name, const std::string& content) {
    struct stat info {};
    if (::lstat(keyFolder_.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
      ASSERT_EQ(0, ::unlink(keyFolder_.c_str()));
      ASSERT_EQ(0, ::rename(movedKeyFolder_.c_str(), keyFolder_.c_str()));
    }
    ::unlink(fileOf(name).c_str());
    testsupport::writeFile(fileOf(name), content);
    ASSERT_EQ(0, ::chmod(fileOf(name).c_str(), 0600));
  }

  // Plants the file `name` as `how` says, what goes elsewhere in a fresh folder: the refusal the log
  // names (the key folder itself when it was moved and a link put in its place).
  std::string plant(testsupport::Distrust how, const std::string& name) {
    elsewhere_ = dir_ / ("elsewhere" + std::to_string(planted_++));
    EXPECT_EQ(0, ::mkdir(elsewhere_.c_str(), 0700));
    movedKeyFolder_ = elsewhere_ + "/ibc";
    const std::string refusal = testsupport::plantDistrusted(how, fileOf(name), elsewhere_);
    EXPECT_FALSE(refusal.empty());
    return (how == testsupport::Distrust::FolderLink ? keyFolder_ + " is a symbolic link" : refusal) + ": not read";
  }

  // After a refusal: the file is written anew as the user's own holding `part`, through no link (what
  // a link led to still holds `planted`).
  void expectWrittenAnew(testsupport::Distrust how, const std::string& name, const std::string& part,
                         const std::string& planted) {
    if (how == testsupport::Distrust::FolderLink) {
      EXPECT_EQ(planted, testsupport::readFile(movedKeyFolder_ + "/" + name));
      EXPECT_NE(std::string::npos, engineLog().find(keyFolder_ + " is a symbolic link: not written"));
      return;
    }
    if (how == testsupport::Distrust::LinkToCopy) {
      EXPECT_EQ(planted, testsupport::readFile(elsewhere_ + "/" + name));
    }
    struct stat info {};
    ASSERT_EQ(0, ::lstat(fileOf(name).c_str(), &info));
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(::geteuid(), info.st_uid);
    EXPECT_EQ(0600u, info.st_mode & 07777);
    EXPECT_NE(std::string::npos, testsupport::readFile(fileOf(name)).find(part));
  }

  // The status of an unknown identity from the key server the engine uses now.
  void askStatus() {
    int status = -1;
    EXPECT_EQ(FERRIX_E_UNKNOWN_USER, GetMemberStatus(handle_, kNobody, &status));
  }

  int encryptTo(const char* recipient) {
    const unsigned char data[] = "text";
    unsigned char out[1024];
    unsigned int size = sizeof out;
    return CryptExportDataEx(handle_, kNobody, recipient, data, sizeof data, out, &size);
  }

  std::unique_ptr<KeyServerProcess> configured_;
  std::unique_ptr<KeyServerProcess> chosen_;
  std::string elsewhere_;
  std::string movedKeyFolder_;
  int planted_ = 0;
};

TEST_F(EngineFileTrust, ParametersAnotherUserCouldHaveChosenAreAskedOfTheExchangeServerAgain) {
  ASSERT_EQ(1, SetGlobalAttribute(FERRIX_ATTR_EXCHANGE_SERVER, configured_->address().c_str()));
  ASSERT_EQ(1, ForceExchangeParameters(1));
  expectWrittenAnew(testsupport::Distrust::WritableByAll, "params", configured_->address(), "");
  const std::string exchanged = testsupport::readFile(fileOf("params"));
  // The parameters as the exchange would give them, naming another key server.
  const std::string chosen = exchanged.substr(0, exchanged.find('\n') + 1) + chosen_->address() + "\n";
  // The user's own file is used as it is: the key server it names is asked.
  putOwn("params", chosen);
  ASSERT_EQ(1, ForceExchangeParameters(0));
  askStatus();
  ASSERT_EQ(1u, occurrences(chosen_->requestLog(), "STATUS "));

  for (const auto& c : testsupport::distrustCases()) {
    SCOPED_TRACE(c.name);
    if (!testsupport::canPlant(c.how)) continue;
    putOwn("params", chosen);
    const std::string refusal = plant(c.how, "params");
    const std::size_t exchanges = occurrences(configured_->requestLog(), "PARAMS ");
    EXPECT_EQ(1, ForceExchangeParameters(0));
    EXPECT_NE(std::string::npos, engineLog().find(refusal)) << engineLog();
    EXPECT_EQ(exchanges + 1, occurrences(configured_->requestLog(), "PARAMS "));
    askStatus();
    EXPECT_EQ(1u, occurrences(chosen_->requestLog(), "STATUS "));
    expectWrittenAnew(c.how, "params", configured_->address(), chosen);
  }
}

TEST_F(EngineFileTrust, ARevocationListAnotherUserCouldHaveChosenIsAskedOfTheKeyServerAgain) {
  useKeyServer(configured_->address());
  ASSERT_EQ(1, ForceGetIRLList(1));
  expectWrittenAnew(testsupport::Distrust::WritableByAll, "irl", "", "");
  EXPECT_EQ(1, encryptTo(kRevoked));
  const std::string chosen = "EVE@EXAMPLE.COM\n";
  // The user's own list is used as it is.
  putOwn("irl", chosen);
  ASSERT_EQ(1, ForceGetIRLList(0));
  ASSERT_EQ(FERRIX_E_REVOKED, encryptTo(kRevoked));

  for (const auto& c : testsupport::distrustCases()) {
    SCOPED_TRACE(c.name);
    if (!testsupport::canPlant(c.how)) continue;
    putOwn("irl", chosen);
    const std::string refusal = plant(c.how, "irl");
    const std::size_t asked = occurrences(configured_->requestLog(), "IRL ");
    EXPECT_EQ(1, ForceGetIRLList(0));
    EXPECT_NE(std::string::npos, engineLog().find(refusal)) << engineLog();
    EXPECT_EQ(asked + 1, occurrences(configured_->requestLog(), "IRL "));
    EXPECT_EQ(1, encryptTo(kRevoked));
    expectWrittenAnew(c.how, "irl", "", chosen);
  }
}

TEST_F(EngineFileTrust, TemporariesOfWritersThatNoLongerRunGoWhenTheKeyFolderIsWritten) {
  useKeyServer(configured_->address());
  ASSERT_EQ(1, ForceGetIRLList(1));
  const RunningProcess running;
  const std::string dead = std::to_string(finishedProcess());
  const std::string live = std::to_string(running.pid());
  const std::string own = std::to_string(::getpid());
  const std::string victim = dir_ / "victim";
  testsupport::writeFile(victim, "victim");
  const std::string gone[] = {"params.tmp" + dead, "irl.tmp" + dead, "irl.tmp" + std::to_string(finishedProcess())};
  const std::string kept[] = {"params.tmp" + live, "irl.tmp" + live, "params.tmp" + own, "params.tmp0" + dead,
                              "params.tmp" + dead + "x", "other.tmp" + dead, "params" + dead};
  for (const std::string& name : kept) testsupport::writeFile(fileOf(name), "kept");
  testsupport::writeFile(fileOf(gone[0]), "stale");
  ASSERT_EQ(0, ::symlink(victim.c_str(), fileOf(gone[1]).c_str()));  // a link goes itself
  ASSERT_EQ(0, ::mkfifo(fileOf(gone[2]).c_str(), 0600));            // never opened: it would block

  ASSERT_EQ(1, ForceGetIRLList(1));
  for (const std::string& name : gone) EXPECT_FALSE(entryAt(fileOf(name))) << name;
  for (const std::string& name : kept) EXPECT_EQ("kept", testsupport::readFile(fileOf(name))) << name;
  EXPECT_EQ("victim", testsupport::readFile(victim));
  EXPECT_EQ("", testsupport::readFile(fileOf("irl")));
}

}  // namespace
}  // namespace ferrixtest
