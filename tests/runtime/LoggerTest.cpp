/*
 * Tests the process-wide Logger. It checks where the log file lies and the record layout: time
 * with milliseconds, level, message, a tab and <Function L line P pid>, followed by an empty line.
 * It also checks that control characters are spelled out, the mapping of levels to priorities,
 * whole records from many threads, and the timer report. Every case shares the same log file, so
 * each notes the log's length first and reads only the records written after that mark. A separate
 * test checks how functionName reduces compiler signatures to qualified names.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/Logger.h"
#include "runtime/UserPath.h"
#include "support/TestSupport.h"

namespace {

using testsupport::logText;

// The logger is a process-wide singleton: every test of this program shares one log folder.
class LoggerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testsupport::TempDir();
    // The user path is set before the first getInstance, so the log is made under data_x/logs, as
    // FileLiesUnderUserDataDirectory checks.
    assign_user_path(dir_->path() + "/data_x");
    Logger::getInstance();
  }
  static void TearDownTestSuite() { /* the appender keeps its file open until the process ends */ }

  // The records written since `mark`, each without its trailing empty line.
  static std::vector<std::string> recordsAfter(std::size_t mark) {
    const std::string text = logText().substr(mark);
    std::vector<std::string> records;
    std::size_t start = 0;
    // Records are split at "\n\n": "A\n\nB\n\n" gives {"A", "B"}, and start ends at 8, the text's
    // size.
    for (std::size_t end; (end = text.find("\n\n", start)) != std::string::npos; start = end + 2) {
      records.push_back(text.substr(start, end - start));
    }
    // Text after the last empty line means a record was cut or two records ran together.
    EXPECT_EQ(start, text.size()) << "a record is not followed by an empty line";
    return records;
  }

  static testsupport::TempDir* dir_;
};
testsupport::TempDir* LoggerTest::dir_ = nullptr;

struct AccountManager {
  // The constructor and the lambda inside poll give the function names checked below; the lambda
  // reports as AccountManager::poll.
  AccountManager() { LOG_INFO("made %d", 1); }
  static void poll() {
    auto lambda = [] { LOG_WARN("in a lambda"); };
    lambda();
  }
};

TEST_F(LoggerTest, FileLiesUnderUserDataDirectory) {
  EXPECT_EQ(Logger::getInstance()->filePath(), dir_->path() + "/data_x/logs/plimo.log");
  EXPECT_TRUE(testsupport::pathExists(dir_->path() + "/data_x/logs/plimo.log"));
}

TEST_F(LoggerTest, RecordFormatAndQualifiedFunctionName) {
  // Level 0 maps to Debug, so every record is written.
  Logger::getInstance()->setLevel(0);
  const std::size_t mark = logText().size();
  AccountManager made;
  AccountManager::poll();
  // A "%" inside an argument is written as it is, while "%%" in the format becomes one "%".
  LOG_ERROR("percent %s and %%", "50%");
  const auto records = recordsAfter(mark);
  ASSERT_EQ(records.size(), 3u);
  // Matches the time with milliseconds, one of five levels, the message, a tab and a <name L line
  // P pid> tag.
  const std::regex line(
      R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d:\d{3}:(FATAL|ERROR|WARN|INFO|DEBUG): .*\t<[A-Za-z_:~]+L\d+P\d+>$)");
  for (const auto& record : records) EXPECT_TRUE(std::regex_match(record, line)) << record;
  const std::string pid = "P" + std::to_string(Logger::getInstance()->pid()) + ">";
  EXPECT_NE(records[0].find(":INFO: made 1\t<AccountManager::AccountManager"),
            std::string::npos)
      << records[0];
  EXPECT_NE(records[1].find(":WARN: in a lambda\t<AccountManager::poll"),
            std::string::npos)
      << records[1];
  EXPECT_NE(records[2].find(":ERROR: percent 50% and %\t<"), std::string::npos) << records[2];
  // The tag ends with the process id taken from the logger.
  EXPECT_EQ(records[2].substr(records[2].size() - pid.size()), pid);
}

TEST_F(LoggerTest, LongMessageIsKeptWhole) {
  const std::size_t mark = logText().size();
  const std::string big(5000, 'x');
  // 5000 characters checks that a long message is written whole, not cut short.
  LOG_INFO("%s", big.c_str());
  const auto records = recordsAfter(mark);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_NE(records[0].find(big + "\t<"), std::string::npos);
}

// A name or a server's answer that holds a control character cannot forge a record: each record
// in the file is one line, the character spelled out where it stood.
TEST_F(LoggerTest, EachRecordIsOneLineWhateverItsMessageHolds) {
  const struct {
    const char* text;
    const char* shown;
  } cases[] = {{"\n", "\\n"},          {"\r", "\\r"},         {"\r\n", "\\r\\n"},
               {"\x1b[31m", "\\x1b[31m"}, {"\x01\x1f", "\\x01\\x1f"}, {"\x7f", "\\x7f"},
               {"\t", "\t"},            {"\xc3\xa9\xe8\xae\xa4", "\xc3\xa9\xe8\xae\xa4"}};
  Logger::getInstance()->setLevel(0);
  const std::size_t mark = logText().size();
  // Each message holds a fake record header right after the control character; unescaped, a
  // newline would make that header start a line of its own.
  for (const auto& c : cases) LOG_WARN("b%s2026-12-17 02:00:00:000:ERROR: forged by nobody", c.text);
  // NUL reaches a message only through a character argument.
  LOG_WARN("b%c2026-12-17 02:00:00:000:ERROR: forged by nobody", '\0');
  const std::string text = logText().substr(mark);
  const auto records = recordsAfter(mark);
  ASSERT_EQ(records.size(), std::size(cases) + 1) << text;
  for (std::size_t i = 0; i < records.size(); ++i) {
    // The NUL case comes last and must be shown as "\x00".
    const std::string shown = i < std::size(cases) ? cases[i].shown : "\\x00";
    EXPECT_EQ(records[i].find('\n'), std::string::npos) << records[i];
    EXPECT_NE(records[i].find(":WARN: b" + shown + "2026-12-17 02:00:00:000:ERROR: forged by nobody\t<"),
              std::string::npos)
        << records[i];
  }
  // Every record and its empty line, nothing more.
  EXPECT_EQ(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')), 2 * records.size()) << text;
}

TEST_F(LoggerTest, LevelMapping) {
  const struct {
    int level;
    int priority;
  } cases[] = {{1, plimo_log::Fatal}, {4, plimo_log::Error}, {5, plimo_log::Warn},
               {7, plimo_log::Info},  {0, plimo_log::Debug}, {2, plimo_log::Debug},
               {3, plimo_log::Debug}, {6, plimo_log::Debug}, {-4, plimo_log::Debug},
               {700, plimo_log::Debug}};
  for (const auto& c : cases) {
    Logger::getInstance()->setLevel(c.level);
    EXPECT_EQ(Logger::getInstance()->getPriority(), c.priority) << "level " << c.level;
  }
  // Level 1 lets only Fatal through, so both Error and Debug are held back.
  Logger::getInstance()->setLevel(1);
  const std::size_t mark = logText().size();
  LOG_ERROR("hidden");
  LOG_DEBUG("hidden too");
  LOG_FATAL("shown");
  // Reset so later tests see every record.
  Logger::getInstance()->setLevel(0);
  const auto records = recordsAfter(mark);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_NE(records[0].find(":FATAL: shown\t<"), std::string::npos);
}

TEST_F(LoggerTest, ThreadsWriteWholeRecords) {
  const std::size_t mark = logText().size();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      // 800 interleaved records; recordsAfter fails if records from different threads are mixed
      // within one.
      for (int i = 0; i < 200; ++i) LOG_DEBUG("thread %d record %d", t, i);
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(recordsAfter(mark).size(), 800u);
}

TEST_F(LoggerTest, ScopeTimerReportsOnceWhenItEnds) {
  const std::size_t mark = logText().size();
  { ScopeTimer timer("PlimoMain"); }
  const auto records = recordsAfter(mark);
  ASSERT_EQ(records.size(), 1u);
  const std::regex report(R"(.*:DEBUG: It took me \d+ microseconds, PlimoMain\(\)\t<PrintCurrTimeCostL\d+P\d+>$)");
  EXPECT_TRUE(std::regex_match(records[0], report)) << records[0];
}

TEST(FunctionName, SignaturesReduceToQualifiedNames) {
  const struct {
    const char* pretty;
    const char* name;
  } cases[] = {
      {"int main(int, char**)", "main"},
      {"static Logger* Logger::getInstance()", "Logger::getInstance"},
      {"AccountManager::AccountManager()", "AccountManager::AccountManager"},
      {"CFolder::~CFolder()", "CFolder::~CFolder"},
      {"const std::string& CMail::subject() const", "CMail::subject"},
      {"std::vector<T> ns::tmpl(T) [with T = int]", "ns::tmpl"},
      {"main(int, char**)::<lambda()>", "main"},
      {"std::future<decltype (f(a ...))> ThreadPool::commit(F&&, A&& ...) [with F = int]",
       "ThreadPool::commit"},
      {"void Logger::operator()(int)", "Logger::operator()"},
      {"void {anonymous}::helper(int)", "helper"},
  };
  for (const auto& c : cases) {
    // Return types, parameters, "[with ...]", lambda suffixes and "{anonymous}::" are dropped; for
    // example, "static Logger* Logger::getInstance()" gives "Logger::getInstance". The result is a
    // text pointer with a length.
    const auto name = plimo_log::functionName(c.pretty);
    EXPECT_EQ(std::string(name.text, name.length), c.name) << c.pretty;
  }
}

}  // namespace
