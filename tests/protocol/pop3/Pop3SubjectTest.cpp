// The subject event of a download, fed line by line as the session reads them.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/pop3/Pop3Protocol.h"
#include "runtime/AbstractCallback.h"

namespace {

// Collects the text of each event and requires every event to have type 1 and total 100.
class SubjectRecorder : public AbstractCallback {
 public:
  void notify(const ProgressEvent& event) override {
    EXPECT_EQ(event.type, 1);
    EXPECT_EQ(event.total, 100);
    subjects.push_back(event.text);
  }
  std::vector<std::string> subjects;
};

TEST(Pop3Subject, OneDecodedSubjectFromTheHeaderLines) {
  const struct {
    const char* name;
    std::vector<std::string> lines;
    std::vector<std::string> subjects;
  } cases[] = {
      {"plain", {"From: a@b", "Subject: hello", "To: c@d", "", "body"}, {"hello"}},
      {"folded with a tab and a blank",
       {"Subject: =?UTF-8?B?5pS25Yiw?=", "\t=?UTF-8?B?55qE?=", " =?UTF-8?Q?=E9=82=AE=E4=BB=B6?=", "To: x", ""},
       {"收到的邮件"}},
      {"last header line", {"To: x", "Subject: =?GBK?B?08q8/tb3zOI=?=", "", "body"}, {"邮件主题"}},
      {"no subject, one in the body", {"To: x", "", "Subject: quoted", "", "x"}, {}},
      {"a longer header name is another header", {"X-Original-Subject: old", "Subject: new", "", ""}, {"new"}},
      {"empty subject", {"Subject:", "To: x", ""}, {""}},
      {"only one event", {"Subject: first", "Subject: second", "", ""}, {"first"}},
  };
  // A fresh receiver per case, fed the lines in order. The empty line ends the header, so a
  // "Subject:" in the body is not reported. Lines starting with a tab or blank continue the
  // subject, and only the first Subject header gives an event.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SubjectRecorder recorder;
    POPProgressCallback progress(&recorder);
    for (const std::string& line : c.lines) progress.takeLine(line);
    EXPECT_EQ(recorder.subjects, c.subjects);
  }
}

// Passes as long as feeding lines with no receiver returns normally.
TEST(Pop3Subject, WithoutAReceiverNothingIsReported) {
  POPProgressCallback progress(nullptr);
  progress.takeLine("Subject: nobody listens");
  progress.takeLine("");
  SUCCEED();
}

}  // namespace
