#pragma once
// The front end's mail filter rules, kept in "filters.xml" (in the user data directory) and in memory
// sorted by index. The service does not apply them; the EmailManager rule rpcs maintain them.
//
// One lock guards the loaded document and the rule list: every change edits a copy of the document,
// writes it whole (atomically) and only then takes it and the rules read back from it.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "runtime/PthreadLock.h"

class TiXmlDocument;

struct FilterCond {
  int cond_type = 0;
  int match_type = 0;
  int match_flag = 0;
  std::string name;   // the header field the condition looks at
  std::string value;  // the value to match
};

struct FilterAction {
  int action_type = 0;
  std::string action_value;
};

struct FilterRule {
  std::string id;
  int index = 0;
  std::string name;
  bool enabled = false;
  int bool_op = 0;  // 0 or, 1 and, 2 no condition list
  int timing = 0;
  std::vector<FilterCond> conditions;
  std::vector<FilterAction> actions;
};

// (id, description) pairs of one kind table, in id order.
using CapacityList = std::vector<std::pair<int, std::string>>;

class COperRules {
 public:
  static COperRules* getInstance();

  // A store over the given file (the process-wide one uses "filters.xml"); loads the rules.
  explicit COperRules(const std::string& path);
  ~COperRules();
  COperRules(const COperRules&) = delete;
  COperRules& operator=(const COperRules&) = delete;

  // A copy of the rules, ascending by index, the built-in rule included.
  std::vector<FilterRule> getRules();

  // 0, or -1 when the file cannot be written.
  int addRule(const FilterRule& rule);
  // 0; -1 when the file cannot be written; -2 when no rule has the id; -3 when the document has no
  // root element.
  int delRule(const std::string& id);
  // Replaces the first rule with the rule's id by the rule, moved to the end of the file, in one
  // write. Results as delRule.
  int saveRule(const FilterRule& rule);
  // Sets the index of the first rule of each id (unknown ids are skipped). Always 0.
  int sortRule(const std::vector<std::pair<std::string, int>>& pairs);

  static CapacityList condTypeCapacity();
  static CapacityList actionTypeCapacity();
  static CapacityList timingCapacity();
  static CapacityList matchTypeCapacity();
  static CapacityList matchFlagCapacity();
  static CapacityList boolOpCapacity();

  static std::string getCondTypeDesc(int id);
  static std::string getActionTypeDesc(int id);
  static std::string getTimingDesc(int id);
  static std::string getMatchTypeDesc(int id);
  static std::string getMatchFlagDesc(int id);
  static std::string getBoolOpDesc(int id);

  static constexpr int kBuiltinRuleIndex = 10000;
  static constexpr const char* kFileName = "filters.xml";
  // Where a file that does not parse is kept.
  static constexpr const char* kBrokenSuffix = ".bad";
  static const char* const kDefaultFileText;

 private:
  void load();
  bool readDocument(TiXmlDocument& document);
  void createDefaultFile();
  // Writes the document and takes it and its rules: 0, or -1 (nothing changes) when writing fails.
  int commit(TiXmlDocument& document);

  const std::string path_;
  PthreadLock lock_;
  std::unique_ptr<TiXmlDocument> document_;
  std::vector<FilterRule> rules_;
};
