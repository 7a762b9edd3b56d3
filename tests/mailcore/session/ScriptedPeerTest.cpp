// What no real server here does: refused and silent ports, odd and broken answers, a STARTTLS answer
// with injected bytes, and the DIS-CRAM-SM9 exchange, each against a scripted line server.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "mailcore/MCArray.h"
#include "mailcore/MCIndexSet.h"
#include "mailcore/MCString.h"
#include "mailcore/session/MCIMAPSession.h"
#include "mailcore/session/MCPOPSession.h"
#include "mailcore/session/MCSMTPSession.h"
#include "mailcore/session/SessionTestSupport.h"
#include "support/TestSupport.h"
#include "support/peers/LineServer.h"

using namespace mailcore;
using sessiontest::str;
using testpeers::LineConnection;
using testpeers::LineServer;

#ifdef __SANITIZE_ADDRESS__
// libetpan 1.9.4 leaks the parsed greeting when a server answers the connection with BYE.
extern "C" const char* __lsan_default_suppressions() { return "leak:mailimap_greeting_new\nleak:mailimap_resp_text_new\nleak:mailimap_resp_cond_bye_new\n"; }
#endif

namespace {

template <class Session>
Session* newSession(std::uint16_t port, time_t timeout = 5) {
  auto* s = new Session;
  s->setHostname(str("127.0.0.1"));
  s->setPort(port);
  s->setUsername(str("alice@example.test"));
  s->setPassword(str("secret1"));
  s->setTimeout(timeout);
  return autoreleased(s);
}

template <class Session>
ErrorCode loginError(std::uint16_t port, time_t timeout) {
  ErrorCode error = ErrorNone;
  Session* s = newSession<Session>(port, timeout);
  if constexpr (std::is_same<Session, POPSession>::value) {
    s->checkAccount(&error);
  } else {
    s->loginIfNeeded(&error);
  }
  return error;
}

// A POP3 peer: greets, answers CAPA with capaLines, hands every other line to answer, and says "+OK" to
// the lines that answer leaves alone.
enum class Turn { Default, Answered, HangUp };
LineServer::Script popPeer(std::string capaLines, std::function<Turn(LineConnection&, const std::string&)> answer) {
  return [capaLines, answer](LineConnection& c) {
    std::string line;
    c.send("+OK ready\r\n");
    while (c.readLine(line)) {
      if (line == "CAPA") {
        c.send("+OK\r\n" + capaLines + ".\r\n");
        continue;
      }
      const Turn turn = answer(c, line);
      if (turn == Turn::HangUp) return;
      if (turn == Turn::Default) c.send("+OK\r\n");
    }
  };
}

TEST(ScriptedPeerTest, RefusedAndSilentPortsGiveConnectionError) {
  AutoreleasePool pool;
  const std::uint16_t refused = testsupport::freeLoopbackPort();
  testpeers::SilentListener silent;
  for (std::uint16_t port : {refused, silent.port()}) {
    EXPECT_EQ(ErrorConnection, loginError<IMAPSession>(port, 1)) << port;
    EXPECT_EQ(ErrorConnection, loginError<POPSession>(port, 1)) << port;
    EXPECT_EQ(ErrorConnection, loginError<SMTPSession>(port, 1)) << port;
  }
  auto* tls = newSession<IMAPSession>(silent.port(), 1);
  tls->setConnectionType(ConnectionTypeTLS);
  ErrorCode error = ErrorNone;
  tls->loginIfNeeded(&error);
  EXPECT_EQ(ErrorConnection, error);
}

TEST(ScriptedPeerTest, ImapByeGreetingAndDroppedConnection) {
  AutoreleasePool pool;
  LineServer bye([](LineConnection& c) { c.send("* BYE go away\r\n"); });
  EXPECT_EQ(ErrorConnection, loginError<IMAPSession>(bye.port(), 5));

  // Logs in, then drops the connection in the middle of a FETCH answer.
  LineServer dropper([](LineConnection& c) {
    std::string line;
    c.send("* OK [CAPABILITY IMAP4rev1 UIDPLUS] ready\r\n");
    while (c.readLine(line)) {
      const std::string tag = line.substr(0, line.find(' '));
      if (line.find(" LOGIN ") != std::string::npos) {
        c.send(tag + " OK [CAPABILITY IMAP4rev1 UIDPLUS] logged in\r\n");
      } else if (line.find(" SELECT ") != std::string::npos) {
        c.send("* 2 EXISTS\r\n* OK [UIDNEXT 3] next\r\n" + tag + " OK [READ-WRITE] selected\r\n");
      } else if (line.find("FETCH") != std::string::npos) {
        c.send("* 1 FETCH (UID 1 FLAGS (\\Seen))\r\n* 2 FETCH (UID 2 FLA");
        return;
      } else {
        c.send(tag + " OK done\r\n");
      }
    }
  });
  IMAPSession* s = newSession<IMAPSession>(dropper.port());
  ErrorCode error = ErrorNone;
  Array* messages = s->fetchMessagesByUID(MCSTR("INBOX"), IMAPMessagesRequestKindFlags,
                                          IndexSet::indexSetWithRange(RangeMake(1, UINT64_MAX)), nullptr, &error);
  EXPECT_EQ(nullptr, messages);
  EXPECT_EQ(ErrorConnection, error);
  EXPECT_FALSE(s->isConnected());
  s->noop(&error);
  EXPECT_EQ(ErrorConnection, error);
}

TEST(ScriptedPeerTest, ImapEmptyFlagListsAndMissingCapabilityData) {
  AutoreleasePool pool;
  // CAPABILITY answered without its data line, FLAGS () empty: both must simply work.
  LineServer server([](LineConnection& c) {
    std::string line;
    c.send("* OK ready\r\n");
    while (c.readLine(line)) {
      const std::string tag = line.substr(0, line.find(' '));
      if (line.find(" SELECT ") != std::string::npos) {
        c.send("* 1 EXISTS\r\n* OK [UIDNEXT 8] next\r\n" + tag + " OK [READ-WRITE] selected\r\n");
      } else if (line.find("FETCH") != std::string::npos) {
        c.send("* 1 FETCH (UID 7 FLAGS ())\r\n" + tag + " OK done\r\n");
      } else {
        c.send(tag + " OK done\r\n");
      }
    }
  });
  IMAPSession* s = newSession<IMAPSession>(server.port());
  ErrorCode error = ErrorConnection;
  Array* messages = s->fetchMessagesByUID(MCSTR("INBOX"), IMAPMessagesRequestKindFlags,
                                          IndexSet::indexSetWithRange(RangeMake(1, UINT64_MAX)), nullptr, &error);
  ASSERT_EQ(ErrorNone, error);
  ASSERT_EQ(1u, messages->count());
  EXPECT_EQ(7u, messages->at<IMAPMessage>(0)->uid());
  EXPECT_EQ(MessageFlagNone, messages->at<IMAPMessage>(0)->flags());
  s->disconnect();
}

TEST(ScriptedPeerTest, ImapGarbageAnswerIsAParseError) {
  AutoreleasePool pool;
  LineServer garbage([](LineConnection& c) {
    std::string line;
    c.send("* OK ready\r\n");
    while (c.readLine(line)) {
      const std::string tag = line.substr(0, line.find(' '));
      if (line.find(" LOGIN ") != std::string::npos) {
        c.send(tag + " OK logged in\r\n");
      } else if (line.find("CAPABILITY") != std::string::npos) {
        c.send("* CAPABILITY IMAP4rev1\r\n" + tag + " OK done\r\n");
      } else if (line.find(" LIST ") != std::string::npos) {
        c.send("* LIST (\\Noselect \x01\x02 {oops\r\n" + tag + " OK done\r\n");
      } else {
        c.send(tag + " OK done\r\n");
      }
    }
  });
  sessiontest::RecordingLogger logger;
  IMAPSession* s = newSession<IMAPSession>(garbage.port());
  s->setConnectionLogger(&logger);
  ErrorCode error = ErrorNone;
  EXPECT_EQ(nullptr, s->fetchAllFolders(&error));
  EXPECT_EQ(ErrorParse, error);
  EXPECT_EQ(1, logger.count(ConnectionLogTypeErrorParse));
  s->disconnect();
}

TEST(ScriptedPeerTest, ImapCustomCommandSkipsUntaggedLinesAndKeepsTheLineRaw) {
  AutoreleasePool pool;
  LineServer server([](LineConnection& c) {
    std::string line;
    c.send("* OK ready\r\n");
    while (c.readLine(line)) {
      const std::string tag = line.substr(0, line.find(' '));
      if (line.find("XAUTH") != std::string::npos) {
        c.send("* XINFO something\r\n* XINFO more\r\n" + tag + " OK +OK challenge 3\r\n");
      } else {
        c.send(tag + " OK done\r\n");
      }
    }
  });
  IMAPSession* s = newSession<IMAPSession>(server.port());
  ErrorCode error = ErrorConnection;
  String* reply = s->customCommand(MCSTR("XAUTH alice@example.test\r\n"), &error);
  ASSERT_EQ(ErrorNone, error);
  // The tagged line as it came, untagged lines skipped.
  const std::string tag = reply->utf8().substr(0, reply->utf8().find(' '));
  EXPECT_EQ(tag + " OK +OK challenge 3", reply->utf8());
  s->disconnect();
  const auto received = server.received();
  EXPECT_NE(received.end(), std::find(received.begin(), received.end(), tag + " XAUTH alice@example.test"));
  for (const std::string& line : received) EXPECT_EQ(std::string::npos, line.find("LOGIN"));
}

TEST(ScriptedPeerTest, PopSessionStatusDropsWhenTheServerHangsUp) {
  AutoreleasePool pool;
  LineServer server(popPeer("USER\r\n", [](LineConnection& c, const std::string& line) {
    if (line.rfind("PASS", 0) != 0) return Turn::Default;
    c.send("+OK logged in\r\n");
    return Turn::HangUp;
  }));
  POPSession* s = newSession<POPSession>(server.port());
  ErrorCode error = ErrorConnection;
  s->checkAccount(&error);
  ASSERT_EQ(ErrorNone, error);
  for (int i = 0; i < 200 && s->getSessionStatus() != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(0, s->getSessionStatus());
}

TEST(ScriptedPeerTest, StartTlsAnswerWithInjectedBytesIsRefused) {
  AutoreleasePool pool;
  LineServer server(popPeer("STLS\r\nUSER\r\n", [](LineConnection& c, const std::string& line) {
    if (line != "STLS") return Turn::Default;
    c.send("+OK begin TLS\r\n+OK injected before TLS\r\n");
    return Turn::Answered;
  }));
  POPSession* s = newSession<POPSession>(server.port());
  s->setConnectionType(ConnectionTypeStartTLS);
  ErrorCode error = ErrorNone;
  s->checkAccount(&error);
  EXPECT_NE(ErrorNone, error);
  s->disconnect();
  for (const std::string& line : server.received()) {
    EXPECT_NE(0u, line.rfind("USER", 0));
    EXPECT_NE(0u, line.rfind("PASS", 0));
  }
}

// The test's DIS-CRAM-SM9 answer: the challenge reversed, after the user name.
int answerChallenge(const char* user, const char* challenge, unsigned int length, char* output,
                    unsigned int* outputLength) {
  const std::string answer = std::string(user) + " " + std::string(challenge, length).append("-signed");
  if (answer.size() > *outputLength) return -2;
  std::memcpy(output, answer.data(), answer.size());
  *outputLength = static_cast<unsigned int>(answer.size());
  return 1;
}

TEST(ScriptedPeerTest, CramSM9ExchangeOverEveryProtocol) {
  AutoreleasePool pool;
  const std::string expected = "alice@example.test Y2hhbGxlbmdl-signed";
  LineServer imap([&](LineConnection& c) {
    std::string line;
    c.send("* OK [CAPABILITY IMAP4rev1 AUTH=DIS-CRAM-SM9 AUTH=PLAIN] ready\r\n");
    while (c.readLine(line)) {
      const std::string tag = line.substr(0, line.find(' '));
      if (line == tag + " AUTHENTICATE DIS-CRAM-SM9") {
        c.send("+ Y2hhbGxlbmdl\r\n");
        c.readLine(line);
        c.send(tag + (line == expected ? " OK welcome\r\n" : " NO bad answer\r\n"));
      } else {
        c.send(tag + " OK done\r\n");
      }
    }
  });
  LineServer pop(popPeer("SASL DIS-CRAM-SM9 PLAIN\r\nUSER\r\n", [&](LineConnection& c, const std::string& line) {
    if (line != "AUTH DIS-CRAM-SM9") return Turn::Default;
    c.send("+ Y2hhbGxlbmdl\r\n");
    std::string answer;
    c.readLine(answer);
    c.send(answer == expected ? "+OK welcome\r\n" : "-ERR bad answer\r\n");
    return Turn::Answered;
  }));
  LineServer smtp([&](LineConnection& c) {
    std::string line;
    c.send("220 ready\r\n");
    while (c.readLine(line)) {
      if (line.rfind("EHLO", 0) == 0) {
        c.send("250-here\r\n250 AUTH DIS-CRAM-SM9 PLAIN\r\n");
      } else if (line == "AUTH DIS-CRAM-SM9") {
        c.send("334 Y2hhbGxlbmdl\r\n");
        c.readLine(line);
        c.send(line == expected ? "235 welcome\r\n" : "535 bad answer\r\n");
      } else {
        c.send("250 ok\r\n");
      }
    }
  });
  sessiontest::RecordingLogger logger;
  ErrorCode error = ErrorConnection;
  IMAPSession* i = newSession<IMAPSession>(imap.port());
  i->setAuthType(AuthTypeChoose);
  i->set_auth_cram_sm9_callback(answerChallenge);
  i->setConnectionLogger(&logger);
  i->loginIfNeeded(&error);
  EXPECT_EQ(ErrorNone, error) << i->getLastResponse()->UTF8Characters();
  EXPECT_TRUE(i->isLoggedIn());
  i->disconnect();

  POPSession* p = newSession<POPSession>(pop.port());
  p->setAuthType(AuthTypeChoose);
  p->set_auth_cram_sm9_callback(answerChallenge);
  p->setConnectionLogger(&logger);
  p->checkAccount(&error);
  EXPECT_EQ(ErrorNone, error) << p->getLastResponse()->UTF8Characters();
  p->disconnect();

  SMTPSession* s = newSession<SMTPSession>(smtp.port());
  s->setAuthType(AuthTypeChoose);
  s->set_auth_cram_sm9_callback(answerChallenge);
  s->setConnectionLogger(&logger);
  s->loginIfNeeded(&error);
  EXPECT_EQ(ErrorNone, error) << s->lastSMTPResponse()->UTF8Characters();
  s->disconnect();

  EXPECT_EQ(std::string::npos, logger.all().find("-signed"));  // the answers went out as private
  EXPECT_TRUE(logger.privateEntriesAreEmpty());

  // A callback that refuses gives an authentication error and cancels the exchange.
  POPSession* refused = newSession<POPSession>(pop.port());
  refused->setAuthType(AuthTypeChoose);
  refused->set_auth_cram_sm9_callback([](const char*, const char*, unsigned int, char*, unsigned int*) { return -1; });
  refused->checkAccount(&error);
  EXPECT_EQ(ErrorAuthentication, error);
}

}  // namespace
