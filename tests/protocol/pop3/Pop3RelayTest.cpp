// The second pass of a receive: a relay in front of Dovecot's POP3 port cuts the connection in the
// middle of one message's download, or refuses that download.


#include <algorithm>
#include <atomic>
#include <string>

#include "Pop3TestSupport.h"
#include "support/peers/LineServer.h"

namespace pop3test {
namespace {

// Tells whether a positive answer to this command goes on until a line holding only ".": CAPA,
// RETR and TOP do, LIST and UIDL only without an argument, since "LIST 3" is answered on one line.
// Without a space, find gives npos and substr keeps the whole command, so "UIDL" gives the verb
// "UIDL" with no argument.
bool isMultiLine(const std::string& command) {
  const std::string verb = command.substr(0, command.find(' '));
  const bool hasArgument = command.find(' ') != std::string::npos;
  return verb == "CAPA" || verb == "RETR" || verb == "TOP" || ((verb == "LIST" || verb == "UIDL") && !hasArgument);
}

// Passes POP3 commands to Dovecot and the answers back. For the target command the relay either cuts
// the connection after the first lines of the answer (while cuts remain) or answers "-ERR" itself.
class Pop3Relay {
 public:
  enum class Mode { kCut, kRefuse };
  // cutsLeft_ is declared before server_, so it is set before the server starts and its handler
  // can read it. Every connection the server accepts shares the same count, so a retry on a new
  // connection sees the cuts that earlier connections used up.
  Pop3Relay(std::uint16_t upstreamPort, const std::string& target, Mode mode, int cuts)
      : cutsLeft_(cuts), server_([this, upstreamPort, target, mode](testpeers::LineConnection& client) {
          // Each client connection gets its own upstream connection, and Dovecot's greeting is
          // passed on before any command is read.
          testpeers::LineClient up(upstreamPort);
          std::string line;
          if (!up.ok() || !up.readLine(line) || !client.send(line + "\r\n")) return;
          while (client.readLine(line)) {
            // An exact match on the whole command line: with target "RETR 3", "RETR 30" and "TOP 3
            // 0" pass through untouched.
            const bool hit = line == target;
            // A refused target never reaches Dovecot, and the session goes on with the next
            // command.
            if (hit && mode == Mode::kRefuse) {
              client.send("-ERR unavailable\r\n");
              continue;
            }
            if (!up.send(line + "\r\n")) return;
            std::string answer;
            if (!up.readLine(answer) || !client.send(answer + "\r\n")) return;
            // Only a "+OK" answer to a multi-line command has a body to relay; a "-ERR" or a
            // one-line answer is complete once its status line has been sent.
            if (answer.rfind("+OK", 0) != 0 || !isMultiLine(line)) continue;
            // fetch_sub returns the value before the decrement. With 2 cuts, the first two hits
            // see 2 and 1 and are cut, and the third sees 0 and passes through. Other commands
            // never touch the count, because of the short-circuit on hit.
            const bool cut = hit && cutsLeft_.fetch_sub(1) > 0;
            int lines = 0;
            do {
              if (!up.readLine(answer)) return;
              // The status line and the first two body lines reach the client, and the third is
              // dropped as the handler returns.
              if (cut && ++lines == 3) return;  // the connection breaks in the middle of the message
              if (!client.send(answer + "\r\n")) return;
            } while (answer != ".");
          }
        }) {}
  std::uint16_t port() const { return server_.port(); }

 private:
  std::atomic<int> cutsLeft_;
  testpeers::LineServer server_;
};

class Pop3RelayTest : public Pop3Test {
 protected:
  // Only the port of a copy changes, so host, credentials and the account kept by the manager stay
  // as they are.
  std::unique_ptr<Pop3Protocol> protocolVia(int id, const Pop3Relay& relay) {
    AccountRecord copy = *manager().getAccountById(id);
    copy.income_port = relay.port();
    return std::make_unique<Pop3Protocol>(copy);
  }
};

// Four 2000-byte messages, with the third cut off once. The retry gets it after the other three,
// so its UIDL is the last one reported, no -1 event appears, and the store ends up matching the
// server.
TEST_F(Pop3RelayTest, AMessageCutOffOnceIsStoredOnceAfterTheOthers) {
  for (int i = 1; i <= 4; ++i) deliver("message " + std::to_string(i), 2000);
  const std::map<unsigned, std::string> listing = serverListing();
  const int id = addPop3Account();
  Pop3Relay relay(peer().pop3Port(), "RETR 3", Pop3Relay::Mode::kCut, 1);
  auto protocol = protocolVia(id, relay);
  Recorder events;
  protocol->setCallback(&events);
  EXPECT_EQ(protocol->FetchMsgList(0), 0);
  ASSERT_EQ(events.mailUids.size(), 4u);
  EXPECT_EQ(events.mailUids.back(), listing.at(3));
  EXPECT_EQ(events.count(-1), 0);
  EXPECT_TRUE(storetest::eventually([&] { return storedUids(id) == serverUids(); }));
}

// With two cuts, both the first download of message 2 and its retry break. Messages 1 and 3 are
// stored, and message 2 is not.
TEST_F(Pop3RelayTest, AMessageCutOffTwiceIsCountedAsStillFailed) {
  for (int i = 1; i <= 3; ++i) deliver("message " + std::to_string(i), 2000);
  const std::map<unsigned, std::string> listing = serverListing();
  const int id = addPop3Account();
  Pop3Relay relay(peer().pop3Port(), "RETR 2", Pop3Relay::Mode::kCut, 2);
  auto protocol = protocolVia(id, relay);
  Recorder events;
  protocol->setCallback(&events);
  // The receive ends with an event that says the connection was lost, after the stored mails.
  EXPECT_EQ(protocol->FetchMsgList(0), mailcore::ErrorConnection);
  EXPECT_EQ(events.count(3), 2);
  EXPECT_EQ(events.count(-1), 0);
  ASSERT_FALSE(events.types.empty());
  EXPECT_EQ(events.types.back(), -2);
  EXPECT_EQ(events.textsOf(-2), (std::vector<std::string>{income_shared::kConnectionLostText}));
  const std::multiset<std::string> stored = storedUids(id);
  EXPECT_EQ(stored.count(listing.at(2)), 0u);
  EXPECT_NE(log().find(", 重试完成 仍然失败邮件1封"), std::string::npos);
  // The next receive gets it.
  EXPECT_EQ(protocolFor(id)->FetchMsgList(0), 0);
  EXPECT_TRUE(storetest::eventually([&] { return storedUids(id) == serverUids(); }));
}

// A refusal is reported as a -1 event carrying the relay's text, and the log shows no retry list.
TEST_F(Pop3RelayTest, ARefusedDownloadGivesAnErrorEventAndNoRetry) {
  for (int i = 1; i <= 3; ++i) deliver("message " + std::to_string(i));
  const std::map<unsigned, std::string> listing = serverListing();
  const int id = addPop3Account();
  Pop3Relay relay(peer().pop3Port(), "RETR 2", Pop3Relay::Mode::kRefuse, 0);
  auto protocol = protocolVia(id, relay);
  Recorder events;
  protocol->setCallback(&events);
  EXPECT_EQ(protocol->FetchMsgList(0), 0);
  EXPECT_EQ(events.count(3), 2);
  EXPECT_EQ(events.textsOf(-1), (std::vector<std::string>{"-ERR unavailable"}));
  EXPECT_EQ(log().find("待重试邮件"), std::string::npos);
  EXPECT_EQ(storedUids(id).count(listing.at(2)), 0u);
}

// A refused STAT makes GetInboxCount return non-zero. The untouched value 77 shows that neither
// output was written.
TEST_F(Pop3RelayTest, AFailedStatIsTheInboxCountsResult) {
  deliver("counted");
  const int id = addPop3Account();
  Pop3Relay relay(peer().pop3Port(), "STAT", Pop3Relay::Mode::kRefuse, 0);
  unsigned count = 77;
  unsigned size = 77;
  EXPECT_NE(protocolVia(id, relay)->GetInboxCount(&count, &size), 0);
  EXPECT_EQ(count, 77u);
  EXPECT_EQ(size, 77u);
}

}  // namespace
}  // namespace pop3test
