/*
 * Tests COperRules, which keeps mail filter rules in an XML file and adds one built-in rule with
 * an empty id at index kBuiltinRuleIndex (10000) that the file never holds. Every test builds its
 * COperRules on filters.xml in a fresh temporary folder and changes the rules with addRule,
 * saveRule, delRule and sortRule. It then checks both getRules and the file, often by opening a
 * second COperRules on the same path. Besides round trips, the tests pin how hand-written, broken,
 * unreadable and foreign files are handled, the return code of each change, and the six
 * value-to-name tables.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "runtime/FileUtil.h"
#include "runtime/Logger.h"
#include "spamfilter/COperRules.h"
#include "runtime/RuntimeTestLog.h"
#include "support/TestSupport.h"

namespace {

// Builds a rule whose first condition (cond_type, match_type, match_flag, name, value) holds '&',
// '<' and '>', so a round trip passes only if the writer escapes markup; the second condition and
// the type 7 action have empty texts that must come back empty.
FilterRule makeRule(const std::string& id, int index, int boolOp = 0) {
  FilterRule rule;
  rule.id = id;
  rule.index = index;
  rule.name = "rule " + id;
  rule.enabled = true;
  rule.bool_op = boolOp;
  rule.timing = 2;
  rule.conditions.push_back({0, 0, 1, "subject", "Rechnung & <Mahnung>"});
  rule.conditions.push_back({2, 0, 0, "", ""});
  rule.actions.push_back({1, "INBOX/Bills"});
  rule.actions.push_back({7, ""});
  return rule;
}

// Only the built-in rule, an empty id at index kBuiltinRuleIndex, shows as "<builtin>", so a file
// rule without id still shows as "" and the two can be told apart in expected lists.
std::vector<std::string> ids(const std::vector<FilterRule>& rules) {
  std::vector<std::string> out;
  for (const FilterRule& rule : rules) out.push_back(rule.index == COperRules::kBuiltinRuleIndex && rule.id.empty() ? "<builtin>" : rule.id);
  return out;
}

// Returns the first rule with that id or nullptr; for the empty id the built-in rule is skipped,
// so only a file rule without id can match. The pointer is valid only while the vector passed in
// lives.
const FilterRule* byId(const std::vector<FilterRule>& rules, const std::string& id) {
  for (const FilterRule& rule : rules) {
    if (rule.id == id && !(id.empty() && rule.index == COperRules::kBuiltinRuleIndex)) return &rule;
  }
  return nullptr;
}

// Each test gets its own TempDir, so filters.xml starts absent; the log folder is moved aside once
// for the whole suite.
class OperRulesTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { testsupport::useTemporaryLogFolder(); }
  std::string path() const { return dir / "filters.xml"; }
  std::string fileText() const { return testsupport::readFile(path()); }

  testsupport::TempDir dir;
};

}  // namespace

TEST_F(OperRulesTest, AFreshInstallationHasTheBuiltinRuleAndTheDefaultFile) {
  COperRules rules(path());
  const std::vector<FilterRule> list = rules.getRules();
  ASSERT_EQ(list.size(), 1u);
  const FilterRule& builtin = list[0];
  EXPECT_EQ(builtin.id, "");
  EXPECT_EQ(builtin.index, 10000);
  EXPECT_EQ(builtin.name, "Match X-IBC-VeriCode download active");
  EXPECT_TRUE(builtin.enabled);
  EXPECT_EQ(builtin.bool_op, 0);
  EXPECT_EQ(builtin.timing, 0);
  ASSERT_EQ(builtin.conditions.size(), 1u);
  EXPECT_EQ(builtin.conditions[0].cond_type, 1);
  EXPECT_EQ(builtin.conditions[0].match_type, 0);
  EXPECT_EQ(builtin.conditions[0].match_flag, 1);
  EXPECT_EQ(builtin.conditions[0].name, "X-IBC-VeriCode");
  EXPECT_EQ(builtin.conditions[0].value, "");
  ASSERT_EQ(builtin.actions.size(), 1u);
  EXPECT_EQ(builtin.actions[0].action_type, 11);
  EXPECT_EQ(builtin.actions[0].action_value, "");
  // Tab-indented, with CRLF line ends and no rule in it; the size check guards the literal itself
  // against a lost character.
  const std::string expected = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n\t<filter>\r\n\t</filter>\r\n";
  EXPECT_EQ(expected.size(), 63u);
  EXPECT_EQ(fileText(), expected);
}

TEST_F(OperRulesTest, AddedRulesReadBackAsWrittenAndSurviveAReopen) {
  // bool_op 0 is written as bool="or" and reads back 0, while 1 and 2 both read back as 1, so 2
  // does not survive a round trip.
  const std::vector<std::pair<int, int>> boolOps = {{0, 0}, {1, 1}, {2, 1}};  // written, read back
  {
    COperRules rules(path());
    for (const auto& [written, read] : boolOps) {
      EXPECT_EQ(rules.addRule(makeRule("b" + std::to_string(written), 20 + written, written)), 0);
    }
  }
  EXPECT_NE(fileText().find("bool=\"or\""), std::string::npos);
  COperRules reopened(path());
  const std::vector<FilterRule> list = reopened.getRules();
  // The built-in rule, index 10000, lists after the added indexes 20 to 22.
  EXPECT_EQ(ids(list), (std::vector<std::string>{"b0", "b1", "b2", "<builtin>"}));
  for (const auto& [written, read] : boolOps) {
    const FilterRule* rule = byId(list, "b" + std::to_string(written));
    ASSERT_NE(rule, nullptr);
    const FilterRule expected = makeRule("b" + std::to_string(written), 20 + written);
    EXPECT_EQ(rule->bool_op, read);
    EXPECT_EQ(rule->name, expected.name);
    EXPECT_EQ(rule->index, expected.index);
    EXPECT_EQ(rule->timing, 2);
    EXPECT_TRUE(rule->enabled);
    ASSERT_EQ(rule->conditions.size(), 2u);
    EXPECT_EQ(rule->conditions[0].name, "subject");
    EXPECT_EQ(rule->conditions[0].value, "Rechnung & <Mahnung>");
    EXPECT_EQ(rule->conditions[0].match_flag, 1);
    EXPECT_EQ(rule->conditions[1].cond_type, 2);
    EXPECT_EQ(rule->conditions[1].value, "");
    ASSERT_EQ(rule->actions.size(), 2u);
    EXPECT_EQ(rule->actions[0].action_value, "INBOX/Bills");
    EXPECT_EQ(rule->actions[1].action_type, 7);
  }
}

// Doubled, leading and trailing blanks, a tab, a newline, XML markup, the byte 0x01 and non-ASCII
// text must all come back byte for byte after a write and a fresh read.
TEST_F(OperRulesTest, ValuesKeepTheirBlanksLineEndsAndMarkup) {
  FilterRule rule = makeRule("ws", 1);
  rule.name = " two  names ";
  rule.conditions[0].value = "  two  spaces\tand a tab ";
  rule.actions[0].action_value = "line\nbreak";
  rule.conditions[1].value = "<&>\"' \x01 中";
  {
    COperRules rules(path());
    ASSERT_EQ(rules.addRule(rule), 0);
  }
  const std::vector<FilterRule> list = COperRules(path()).getRules();
  const FilterRule* read = byId(list, "ws");
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read->name, " two  names ");
  EXPECT_EQ(read->conditions[0].value, "  two  spaces\tand a tab ");
  EXPECT_EQ(read->actions[0].action_value, "line\nbreak");
  EXPECT_EQ(read->conditions[1].value, "<&>\"' \x01 中");
}

TEST_F(OperRulesTest, HandWrittenFilesReadByTheirOwnRules) {
  testsupport::writeFile(path(),
                         "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                         "<anything>\n"
                         "  <note/>\n"
                         "  <rule id=\"a\" index=\"3\" enabled=\"False\"/>\n"
                         "  <other id=\"b\" index=\"2\" enabled=\"0\" name=\"N\" timing=\"x\">\n"
                         "    <condition-list bool=\"OR\"><cond>v</cond><x match_type=\"7\"/></condition-list>\n"
                         "    <action-list><action>go</action><y action_type=\"4\"/></action-list>\n"
                         "  </other>\n"
                         "  <rule enabled=\"false\"><condition-list/></rule>\n"
                         "</anything>\n");
  COperRules rules(path());
  const std::vector<FilterRule> list = rules.getRules();
  // Three rules from the file plus the built-in one: <note/> gives no rule, the other children of
  // the root give one whatever their element name, and the list follows ascending index 0, 2, 3,
  // 10000 rather than file order.
  ASSERT_EQ(list.size(), 4u);
  // Only "enabled": empty texts and zeros; an empty condition list without "bool" reads as "and".
  const FilterRule& bare = list[0];
  EXPECT_EQ(bare.id, "");
  EXPECT_EQ(bare.index, 0);
  EXPECT_EQ(bare.name, "");
  EXPECT_FALSE(bare.enabled);
  EXPECT_EQ(bare.bool_op, 1);
  EXPECT_TRUE(bare.conditions.empty());
  const FilterRule& other = list[1];
  EXPECT_EQ(other.id, "b");
  EXPECT_TRUE(other.enabled);
  // timing="x" is not a number and reads as 0, while enabled="0" still reads as true.
  EXPECT_EQ(other.timing, 0);
  EXPECT_EQ(other.bool_op, 1);  // only "or" exactly is 0
  ASSERT_EQ(other.conditions.size(), 2u);
  // Any child element of condition-list gives a condition: its element text becomes the value,
  // attributes fill the numbers, and a missing name reads as empty.
  EXPECT_EQ(other.conditions[0].value, "v");
  EXPECT_EQ(other.conditions[0].name, "");
  EXPECT_EQ(other.conditions[1].match_type, 7);
  ASSERT_EQ(other.actions.size(), 2u);
  // Actions read the same way: the element text is the action_value and a missing action_type is
  // 0.
  EXPECT_EQ(other.actions[0].action_value, "go");
  EXPECT_EQ(other.actions[0].action_type, 0);
  EXPECT_EQ(other.actions[1].action_type, 4);
  const FilterRule& a = list[2];
  EXPECT_EQ(a.id, "a");
  EXPECT_TRUE(a.enabled);  // "False" is not "false"
  // With no condition-list element at all bool_op stays 2, unlike the bare rule's empty list
  // without "bool", which gives 1.
  EXPECT_EQ(a.bool_op, 2);
  EXPECT_EQ(ids(list)[3], "<builtin>");
}

TEST_F(OperRulesTest, ABrokenFileIsKeptAsideAndReplacedByTheDefault) {
  // Four kinds of unreadable XML: an unclosed element, an empty file, plain text and a declaration
  // without a root. Each is copied unchanged to filters.xml.bad, the file is rewritten with
  // kDefaultFileText, and the object then works normally.
  const std::vector<std::string> broken = {"<filter><rule id=\"x\"></filter>", "", "just text", "<?xml version=\"1.0\"?>"};
  for (const std::string& text : broken) {
    SCOPED_TRACE(text);
    testsupport::writeFile(path(), text);
    COperRules rules(path());
    EXPECT_EQ(ids(rules.getRules()), std::vector<std::string>{"<builtin>"});
    EXPECT_EQ(testsupport::readFile(path() + ".bad"), text);
    EXPECT_EQ(fileText(), COperRules::kDefaultFileText);
    EXPECT_EQ(rules.addRule(makeRule("n", 1)), 0);
    EXPECT_EQ(ids(rules.getRules()), (std::vector<std::string>{"n", "<builtin>"}));
  }
}

TEST_F(OperRulesTest, AFileThatCannotBeReadIsNeverWrittenOver) {
  ASSERT_EQ(::mkdir(path().c_str(), 0700), 0);  // a folder where the file should be
  COperRules rules(path());
  EXPECT_EQ(ids(rules.getRules()), std::vector<std::string>{"<builtin>"});
  // Changes report failure instead of replacing the folder: addRule gives -1, delRule and saveRule
  // -3, while sortRule returns 0; no .bad copy is made and only the built-in rule is listed.
  EXPECT_EQ(rules.addRule(makeRule("n", 1)), -1);
  EXPECT_EQ(rules.delRule("n"), -3);
  EXPECT_EQ(rules.saveRule(makeRule("n", 1)), -3);
  EXPECT_EQ(rules.sortRule({{"n", 4}}), 0);
  EXPECT_FALSE(testsupport::pathExists(path() + ".bad"));
  EXPECT_EQ(ids(rules.getRules()), std::vector<std::string>{"<builtin>"});
}

// The rules are read only from the user's own file no one else may write: rules behind a link, or in
// a file others may write, are not read, and the file is left as one that cannot be read is.
TEST_F(OperRulesTest, AFileAnotherUserCouldWriteIsNeitherReadNorWrittenOver) {
  Logger::installFailureLog();  // the refusal is reported below the logger
  const std::string planted =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<filter><rule id=\"planted\" index=\"1\" enabled=\"true\"/></filter>\n";
  const std::string chosen = dir / "chosen.xml";
  for (const bool link : {true, false}) {
    SCOPED_TRACE(link ? "link" : "writable by others");
    ::unlink(path().c_str());
    ASSERT_TRUE(testsupport::plantChosenFile(path(), chosen, planted, link));
    COperRules rules(path());
    EXPECT_EQ(ids(rules.getRules()), std::vector<std::string>{"<builtin>"});
    EXPECT_EQ(rules.addRule(makeRule("n", 1)), -1);
    // The planted text is unchanged: at the link's target when a link was planted, at the path
    // itself otherwise.
    EXPECT_EQ(testsupport::readFile(link ? chosen : path()), planted);
    EXPECT_FALSE(testsupport::pathExists(path() + ".bad"));
    // The log names the refused path followed by the refusal text for that kind of file.
    EXPECT_NE(testsupport::logText().find(path() + testsupport::chosenFileRefusal(link)), std::string::npos);
  }
}

TEST_F(OperRulesTest, AFailedWriteChangesNeitherTheRulesNorTheNextWrite) {
  const std::string folder = dir / "sub";
  FileUtil::makeDirs(folder);
  const std::string file = folder + "/filters.xml";
  COperRules rules(file);
  ASSERT_EQ(rules.addRule(makeRule("kept", 1)), 0);
  // Moving the folder away makes every write fail: addRule, saveRule and delRule all return -1,
  // and the in-memory list keeps only "kept", with neither the addition, the change nor the
  // deletion applied.
  ASSERT_EQ(::rename(folder.c_str(), (dir / "away").c_str()), 0);
  EXPECT_EQ(rules.addRule(makeRule("lost", 2)), -1);
  EXPECT_EQ(rules.saveRule(makeRule("kept", 9)), -1);
  EXPECT_EQ(rules.delRule("kept"), -1);
  EXPECT_EQ(ids(rules.getRules()), (std::vector<std::string>{"kept", "<builtin>"}));
  ASSERT_EQ(::rename((dir / "away").c_str(), folder.c_str()), 0);
  EXPECT_EQ(rules.addRule(makeRule("next", 3)), 0);
  // Once the folder is back, the next write holds "kept" and "next" but not the failed "lost", so
  // a failed add leaves nothing behind for later writes.
  EXPECT_EQ(ids(COperRules(file).getRules()), (std::vector<std::string>{"kept", "next", "<builtin>"}));
}

TEST_F(OperRulesTest, SaveReplacesInPlaceOfDeleteAndAddAndMovesTheRuleToTheEnd) {
  COperRules rules(path());
  ASSERT_EQ(rules.addRule(makeRule("a", 5)), 0);
  ASSERT_EQ(rules.addRule(makeRule("b", 5)), 0);
  FilterRule changed = makeRule("a", 7);
  changed.name = "changed";
  changed.enabled = false;
  changed.bool_op = 2;
  changed.conditions.clear();
  EXPECT_EQ(rules.saveRule(changed), 0);
  const std::string text = fileText();
  EXPECT_LT(text.find("id=\"b\""), text.find("id=\"a\""));
  // find and rfind agree, so exactly one record with id "a" is left, and it follows "b".
  EXPECT_EQ(text.find("id=\"a\""), text.rfind("id=\"a\""));
  const std::vector<FilterRule> list = rules.getRules();
  ASSERT_EQ(ids(list), (std::vector<std::string>{"b", "a", "<builtin>"}));
  EXPECT_EQ(list[1].name, "changed");
  EXPECT_FALSE(list[1].enabled);
  // bool_op 2 reads back as 1 even from the same object that saved it.
  EXPECT_EQ(list[1].bool_op, 1);
  EXPECT_TRUE(list[1].conditions.empty());

  // An unknown id gives -2 for both saveRule and delRule and changes nothing.
  EXPECT_EQ(rules.saveRule(makeRule("unknown", 1)), -2);
  EXPECT_EQ(rules.delRule("unknown"), -2);
  EXPECT_EQ(ids(rules.getRules()), (std::vector<std::string>{"b", "a", "<builtin>"}));
}

TEST_F(OperRulesTest, DeletingByTheEmptyIdTouchesOnlyAFileRuleWithoutId) {
  COperRules rules(path());
  ASSERT_EQ(rules.addRule(makeRule("a", 1)), 0);
  // With no id-less file rule, deleting "" returns -2: the built-in rule also has an empty id but
  // is never matched.
  EXPECT_EQ(rules.delRule(""), -2);
  ASSERT_EQ(rules.addRule(makeRule("", 2)), 0);
  ASSERT_EQ(rules.addRule(makeRule("a", 3)), 0);  // the same id twice: both kept
  EXPECT_EQ(rules.getRules().size(), 4u);
  EXPECT_EQ(rules.delRule(""), 0);
  EXPECT_EQ(ids(rules.getRules()), (std::vector<std::string>{"a", "a", "<builtin>"}));
  EXPECT_EQ(rules.delRule("a"), 0);  // the first in the file
  // Only the first "a", index 1, went, so the one with index 3 is left.
  EXPECT_EQ(rules.getRules()[0].index, 3);
}

TEST_F(OperRulesTest, SortSetsIndexesSkipsUnknownIdsAndOrdersAroundTheBuiltinRule) {
  COperRules rules(path());
  for (const char* id : {"a", "b", "c"}) ASSERT_EQ(rules.addRule(makeRule(id, 1)), 0);
  // Each pair sets that rule's index: c 1, b 2, a 10001; "missing" is skipped without an error
  // code, and a's 10001 sorts it after the built-in rule's 10000. The new order also survives a
  // reopen.
  EXPECT_EQ(rules.sortRule({{"c", 1}, {"missing", 0}, {"a", 10001}, {"b", 2}}), 0);
  EXPECT_EQ(ids(rules.getRules()), (std::vector<std::string>{"c", "b", "<builtin>", "a"}));
  EXPECT_NE(fileText().find("index=\"10001\""), std::string::npos);
  EXPECT_EQ(ids(COperRules(path()).getRules()), (std::vector<std::string>{"c", "b", "<builtin>", "a"}));
}

// Each table lists (value, name) pairs; condition type 1 and action type 11, the built-in rule's
// values, have empty names, and a value past a table's end or below zero gives an empty
// description.
TEST(OperRulesCapacityTest, TheSixTables) {
  using List = CapacityList;
  EXPECT_EQ(COperRules::condTypeCapacity(),
            (List{{0, "FLT_COND_HEADER:to,cc,bcc,from,subject,sender,date"}, {1, ""}, {2, "FLT_COND_BODY"}}));
  EXPECT_EQ(COperRules::actionTypeCapacity(),
            (List{{0, "FLT_ACTION_NONE"}, {1, "FLT_ACTION_MOVE"}, {2, "FLT_ACTION_COPY"},
                  {3, "FLT_ACTION_NOT_RECEIVE"}, {4, "FLT_ACTION_DELETE"}, {5, "FLT_ACTION_MARK_TAG"},
                  {6, "FLT_ACTION_MARK_FLAG"}, {7, "FLT_ACTION_MARK_READ"}, {8, "FLT_ACTION_FORWARD"},
                  {9, "FLT_ACTION_FORWARD_AS_ATTACHMENT"}, {10, "FLT_ACTION_SET_COMMENT"}, {11, ""}}));
  EXPECT_EQ(COperRules::timingCapacity(), (List{{0, "FLT_TIMING_ON_RECEIVE"}, {1, "FLT_TIMING_ON_SEND"},
                                                {2, "FLT_TIMING_MANUAL"}, {3, "FLT_TIMING_ANY"}}));
  EXPECT_EQ(COperRules::matchTypeCapacity(), (List{{0, "FLT_CONTAIN"}}));
  EXPECT_EQ(COperRules::matchFlagCapacity(), (List{{0, "FLT_NONE_FLAG"}, {1, "FLT_NOT_MATCH"}}));
  EXPECT_EQ(COperRules::boolOpCapacity(), (List{{0, "FLT_OR"}, {1, "FLT_AND"}}));
  EXPECT_EQ(COperRules::getActionTypeDesc(12), "");
  EXPECT_EQ(COperRules::getBoolOpDesc(-1), "");
}
