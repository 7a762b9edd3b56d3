/*
 * Keeps the user's mail filter rules in an XML file and mirrors them as a FilterRule list sorted
 * by index, with a fixed built-in rule placed first before sorting. Loading runs once in the
 * constructor: a missing file is created from the default text, a file that does not parse is
 * renamed aside and replaced, and an unreadable file leaves an empty document that refuses every
 * change. Each add, delete, save or reorder copies the loaded document under lock_, edits the copy
 * and hands it to commit. commit writes the copy atomically, then rebuilds both the document and
 * the rule list from the printed text. The description and capacity tables are static and need no
 * instance.
 */
#include "spamfilter/COperRules.h"

#include <tinyxml.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "runtime/FileUtil.h"
#include "runtime/Logger.h"
#include "runtime/UserPath.h"

// The empty rule file: a "filter" root with no rules. It is written on first start and in place of
// a file that does not parse.
const char* const COperRules::kDefaultFileText =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n\t<filter>\r\n\t</filter>\r\n";

namespace {

// Attributes and texts a hand-edited file leaves out read as "" and 0.
std::string attributeText(const TiXmlElement* element, const char* name) {
  const char* value = element->Attribute(name);
  return value != nullptr ? value : "";
}

// A missing or non-numeric attribute gives 0 through atoi, and a leading number is kept, so "7x"
// reads as 7.
int attributeNumber(const TiXmlElement* element, const char* name) {
  return std::atoi(attributeText(element, name).c_str());
}

std::string elementText(const TiXmlElement* element) {
  const char* text = element->GetText();
  return text != nullptr ? text : "";
}

// This rule is put ahead of the file's rules on every read but is never written to the file, so
// the edits, which search only the document, leave it as it is.
FilterRule builtinRule() {
  FilterRule rule;
  rule.index = COperRules::kBuiltinRuleIndex;
  rule.name = "Match X-IBC-VeriCode download active";
  rule.enabled = true;
  rule.bool_op = 0;
  rule.timing = 0;
  FilterCond condition;
  condition.cond_type = 1;
  condition.match_type = 0;
  condition.match_flag = 1;
  condition.name = "X-IBC-VeriCode";
  rule.conditions.push_back(condition);
  FilterAction action;
  action.action_type = 11;
  rule.actions.push_back(action);
  return rule;
}

// Every child element of the condition and action lists is read, whatever its tag. An absent or
// unrecognized "enabled" counts as true; only "false" disables the rule.
FilterRule readRule(const TiXmlElement* element) {
  FilterRule rule;
  rule.name = attributeText(element, "name");
  rule.timing = attributeNumber(element, "timing");
  rule.index = attributeNumber(element, "index");
  rule.id = attributeText(element, "id");
  rule.enabled = attributeText(element, "enabled") != "false";
  const TiXmlElement* conditionList = element->FirstChildElement("condition-list");
  if (conditionList == nullptr) {
    // ruleElement always writes a condition list and writes every bool_op other than 0 as "and". A
    // rule read here with bool_op 2 therefore reads back as 1 after any commit.
    rule.bool_op = 2;
  } else {
    rule.bool_op = attributeText(conditionList, "bool") == "or" ? 0 : 1;
    for (const TiXmlElement* cond = conditionList->FirstChildElement(); cond != nullptr;
         cond = cond->NextSiblingElement()) {
      FilterCond condition;
      condition.cond_type = attributeNumber(cond, "cond_type");
      condition.match_type = attributeNumber(cond, "match_type");
      condition.match_flag = attributeNumber(cond, "match_flag");
      condition.name = attributeText(cond, "name");
      condition.value = elementText(cond);
      rule.conditions.push_back(condition);
    }
  }
  if (const TiXmlElement* actionList = element->FirstChildElement("action-list")) {
    for (const TiXmlElement* act = actionList->FirstChildElement(); act != nullptr; act = act->NextSiblingElement()) {
      FilterAction action;
      action.action_type = attributeNumber(act, "action_type");
      action.action_value = elementText(act);
      rule.actions.push_back(action);
    }
  }
  return rule;
}

// The built-in rule first, then the file's rules, sorted by index.
std::vector<FilterRule> readRules(const TiXmlDocument& document) {
  // The built-in rule goes in even when the document is empty or has no root, so getRules never
  // returns an empty list.
  std::vector<FilterRule> rules{builtinRule()};
  if (const TiXmlElement* root = document.FirstChildElement()) {
    // NextSiblingElement is called without a name, so after the first "rule" element each
    // following sibling element is read as a rule, whatever its tag.
    for (const TiXmlElement* element = root->FirstChildElement("rule"); element != nullptr;
         element = element->NextSiblingElement()) {
      rules.push_back(readRule(element));
    }
  }
  // stable_sort keeps the built-in rule ahead of file rules with the same index and keeps file
  // order among equal indices. For example, file indices 5, 10000 and 20000 give 5, built-in,
  // 10000, 20000.
  std::stable_sort(rules.begin(), rules.end(),
                   [](const FilterRule& a, const FilterRule& b) { return a.index < b.index; });
  return rules;
}

void appendText(TiXmlElement& element, const std::string& text) {
  // An empty value is an element without text; it reads back as empty.
  if (!text.empty()) element.LinkEndChild(new TiXmlText(text));
}

// Builds a new element whose ownership passes to the element it is linked into by LinkEndChild.
// Both lists are always written, even when empty, and the condition list always gets a "bool"
// attribute.
TiXmlElement* ruleElement(const FilterRule& rule) {
  auto* element = new TiXmlElement("rule");
  element->SetAttribute("name", rule.name);
  element->SetAttribute("timing", rule.timing);
  element->SetAttribute("index", rule.index);
  element->SetAttribute("id", rule.id);
  element->SetAttribute("enabled", rule.enabled ? "true" : "false");
  auto* conditionList = new TiXmlElement("condition-list");
  conditionList->SetAttribute("bool", rule.bool_op == 0 ? "or" : "and");
  for (const FilterCond& condition : rule.conditions) {
    auto* cond = new TiXmlElement("cond");
    cond->SetAttribute("cond_type", condition.cond_type);
    cond->SetAttribute("match_type", condition.match_type);
    cond->SetAttribute("match_flag", condition.match_flag);
    cond->SetAttribute("name", condition.name);
    appendText(*cond, condition.value);
    conditionList->LinkEndChild(cond);
  }
  auto* actionList = new TiXmlElement("action-list");
  for (const FilterAction& action : rule.actions) {
    auto* act = new TiXmlElement("action");
    act->SetAttribute("action_type", action.action_type);
    appendText(*act, action.action_value);
    actionList->LinkEndChild(act);
  }
  element->LinkEndChild(conditionList);
  element->LinkEndChild(actionList);
  return element;
}

// Returns the first "rule" element whose id attribute equals id; an element without an id matches
// an empty id. Unlike readRules, only elements tagged "rule" are searched.
TiXmlElement* findRule(TiXmlElement& root, const std::string& id) {
  for (TiXmlElement* element = root.FirstChildElement("rule"); element != nullptr;
       element = element->NextSiblingElement("rule")) {
    if (attributeText(element, "id") == id) return element;
  }
  return nullptr;
}

// Prints with tab indentation and CR LF line ends, the same layout as kDefaultFileText.
std::string printed(const TiXmlDocument& document) {
  TiXmlPrinter printer;
  printer.SetIndent("\t");
  printer.SetLineBreak("\r\n");
  document.Accept(&printer);
  return printer.Str();
}

// A parse error and a document without a root element both count as failure, so an empty or
// blank-only text is rejected.
bool parse(const std::string& text, TiXmlDocument& document) {
  document.Parse(text.c_str(), nullptr, TIXML_ENCODING_UTF8);
  return !document.Error() && document.RootElement() != nullptr;
}

// Lists (id, describe(id)) for ids 0 to count-1; an id whose description is "" still gets an
// entry.
CapacityList table(int count, std::string (*describe)(int)) {
  CapacityList list;
  for (int id = 0; id < count; ++id) list.emplace_back(id, describe(id));
  return list;
}

// Any id outside the table, negative or past the end, gives "" rather than an error; for example,
// getBoolOpDesc(2) returns "".
std::string describe(const std::vector<const char*>& descriptions, int id) {
  if (id < 0 || id >= static_cast<int>(descriptions.size())) return "";
  return descriptions[static_cast<std::size_t>(id)];
}

}  // namespace

COperRules* COperRules::getInstance() {
  // The rules are the user's own: kept under the user data directory, never in the installation,
  // which may be shared or read-only. An older version's file there is taken over once.
  static COperRules* const instance = new COperRules(adopt_installation_file(kFileName));
  return instance;
}

// The TinyXML white-space setting is global, so it holds for every document the process parses,
// and the static makes it run once. load then runs under lock_, which it expects held.
COperRules::COperRules(const std::string& path) : path_(path), document_(std::make_unique<TiXmlDocument>()) {
  // A condition's value is matched as the user typed it: TinyXML would otherwise trim it and fold its
  // inner runs of blanks on every read. (Text between elements that is only blanks is dropped either way.)
  static const bool keepBlanks = (TiXmlBase::SetCondenseWhiteSpace(false), true);
  (void)keepBlanks;
  std::lock_guard<PthreadLock> guard(lock_);
  load();
}

COperRules::~COperRules() = default;

void COperRules::createDefaultFile() {
  // The write is atomic, so a failure leaves any earlier file whole. The failure is only logged;
  // load then finds no readable file.
  if (!FileUtil::writeFileAtomic(path_, kDefaultFileText)) {
    LOG_ERROR("COperRules: writeFileAtomic(%s) failed: %s", path_.c_str(), std::strerror(errno));
  }
}

bool COperRules::readDocument(TiXmlDocument& document) {
  std::string text;
  if (!FileUtil::readOwnFile(path_, text)) {
    // Unreadable is not broken: the file is left alone, and no change is written over it.
    LOG_ERROR("COperRules: cannot read %s: %s", path_.c_str(), std::strerror(errno));
    return false;
  }
  if (parse(text, document)) return true;
  LOG_ERROR("COperRules: %s does not parse (%s, line %d); kept as %s%s", path_.c_str(),
            document.Error() ? document.ErrorDesc() : "no root element", document.ErrorRow(), path_.c_str(),
            kBrokenSuffix);
  // The broken file is moved, not deleted, so it can be recovered by hand. On POSIX, rename
  // replaces an earlier file of the same ".bad" name.
  const std::string aside = path_ + kBrokenSuffix;
  if (std::rename(path_.c_str(), aside.c_str()) != 0) {
    LOG_ERROR("COperRules: rename(%s, %s) failed: %s", path_.c_str(), aside.c_str(), std::strerror(errno));
    // A file that cannot be moved aside stays in place. Returning false leaves load with an empty
    // document that refuses every change, so that file is never overwritten.
    return false;
  }
  // The default text is parsed from memory, so the rules load as empty even when writing the
  // default file failed.
  createDefaultFile();
  document = TiXmlDocument();
  return parse(kDefaultFileText, document);
}

// Called under the lock.
void COperRules::load() {
  // A missing file is created first so that readDocument finds one. If creation fails, the read
  // fails and the document stays empty.
  if (!FileUtil::fileExists(path_)) createDefaultFile();
  auto document = std::make_unique<TiXmlDocument>();
  // A document that was not read is replaced by a fresh one without a root. addRule, delRule,
  // saveRule and sortRule all check for that root and change nothing.
  if (!readDocument(*document)) document = std::make_unique<TiXmlDocument>();
  rules_ = readRules(*document);
  document_ = std::move(document);
}

// Called with lock_ held. When the write fails, document_ and rules_ keep their old values, so
// memory never runs ahead of the file.
int COperRules::commit(TiXmlDocument& document) {
  const std::string text = printed(document);
  if (!FileUtil::writeFileAtomic(path_, text)) {
    LOG_ERROR("COperRules: writeFileAtomic(%s) failed: %s", path_.c_str(), std::strerror(errno));
    return -1;
  }
  // The rules are what the file now holds, read back as the next start will read them.
  auto written = std::make_unique<TiXmlDocument>();
  // The text was printed from a parsed document, so its parse result is not checked here.
  parse(text, *written);
  rules_ = readRules(*written);
  document_ = std::move(written);
  return 0;
}

std::vector<FilterRule> COperRules::getRules() {
  std::lock_guard<PthreadLock> guard(lock_);
  return rules_;
}

int COperRules::addRule(const FilterRule& rule) {
  LOG_INFO("entering ...");
  std::lock_guard<PthreadLock> guard(lock_);
  if (document_->RootElement() == nullptr) {
    LOG_ERROR("COperRules: %s was not read; the rule is not added", path_.c_str());
    return -1;
  }
  // The edit goes to a copy; document_ is replaced only by commit, after a successful write.
  TiXmlDocument changed(*document_);
  // No check is made for an id already present. findRule then stops at the first element with that
  // id.
  changed.RootElement()->LinkEndChild(ruleElement(rule));
  return commit(changed);
}

int COperRules::delRule(const std::string& id) {
  LOG_INFO("entering id = %s", id.c_str());
  std::lock_guard<PthreadLock> guard(lock_);
  if (document_->RootElement() == nullptr) return -3;
  TiXmlDocument changed(*document_);
  TiXmlElement* root = changed.RootElement();
  TiXmlElement* found = findRule(*root, id);
  // An unknown id returns -2 before anything is written.
  if (found == nullptr) return -2;
  if (!root->RemoveChild(found)) return -1;
  return commit(changed);
}

int COperRules::saveRule(const FilterRule& rule) {
  LOG_INFO("entering ...");
  std::lock_guard<PthreadLock> guard(lock_);
  if (document_->RootElement() == nullptr) return -3;
  // Removed and added in one document and one write: a failure or a kill keeps the old rule.
  TiXmlDocument changed(*document_);
  TiXmlElement* root = changed.RootElement();
  TiXmlElement* found = findRule(*root, rule.id);
  if (found == nullptr) return -2;
  if (!root->RemoveChild(found)) return -1;
  // The new element goes to the end of the root, so the rule's place in the file changes, though
  // its place in the rule list still comes from its index.
  root->LinkEndChild(ruleElement(rule));
  return commit(changed);
}

int COperRules::sortRule(const std::vector<std::pair<std::string, int>>& pairs) {
  std::lock_guard<PthreadLock> guard(lock_);
  if (document_->RootElement() == nullptr) return 0;
  TiXmlDocument changed(*document_);
  TiXmlElement* root = changed.RootElement();
  // A later pair for the same id overwrites an earlier one; for example, pairs (a, 3) and (a, 7)
  // leave index 7.
  for (const auto& [id, index] : pairs) {
    if (TiXmlElement* found = findRule(*root, id)) found->SetAttribute("index", index);
  }
  commit(changed);
  return 0;
}

std::string COperRules::getCondTypeDesc(int id) {
  // The table has an empty entry at id 1, so getCondTypeDesc(1) returns "", as an unknown id does.
  return describe({"FLT_COND_HEADER:to,cc,bcc,from,subject,sender,date", "", "FLT_COND_BODY"}, id);
}

std::string COperRules::getActionTypeDesc(int id) {
  // Id 11 maps to an empty description, so actionTypeCapacity lists twelve ids with the last one
  // undescribed.
  return describe({"FLT_ACTION_NONE", "FLT_ACTION_MOVE", "FLT_ACTION_COPY", "FLT_ACTION_NOT_RECEIVE",
                   "FLT_ACTION_DELETE", "FLT_ACTION_MARK_TAG", "FLT_ACTION_MARK_FLAG", "FLT_ACTION_MARK_READ",
                   "FLT_ACTION_FORWARD", "FLT_ACTION_FORWARD_AS_ATTACHMENT", "FLT_ACTION_SET_COMMENT", ""},
                  id);
}

std::string COperRules::getTimingDesc(int id) {
  return describe({"FLT_TIMING_ON_RECEIVE", "FLT_TIMING_ON_SEND", "FLT_TIMING_MANUAL", "FLT_TIMING_ANY"}, id);
}

std::string COperRules::getMatchTypeDesc(int id) { return describe({"FLT_CONTAIN"}, id); }

std::string COperRules::getMatchFlagDesc(int id) { return describe({"FLT_NONE_FLAG", "FLT_NOT_MATCH"}, id); }

std::string COperRules::getBoolOpDesc(int id) { return describe({"FLT_OR", "FLT_AND"}, id); }

// Each count equals the size of the matching describe table, so each id of a table is listed once.
CapacityList COperRules::condTypeCapacity() { return table(3, &getCondTypeDesc); }
CapacityList COperRules::actionTypeCapacity() { return table(12, &getActionTypeDesc); }
CapacityList COperRules::timingCapacity() { return table(4, &getTimingDesc); }
CapacityList COperRules::matchTypeCapacity() { return table(1, &getMatchTypeDesc); }
CapacityList COperRules::matchFlagCapacity() { return table(2, &getMatchFlagDesc); }
CapacityList COperRules::boolOpCapacity() { return table(2, &getBoolOpDesc); }
