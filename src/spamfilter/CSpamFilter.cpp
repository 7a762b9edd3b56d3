/*
 * Decides whether a mail is spam and keeps what that decision learns: per-word spam and normal
 * counts, sender black and white lists, and keywords that clear a mail. Counts and lists live in
 * enciphered, Base64-encoded line files in the data folder, and words come from a cppjieba
 * segmenter built from dictionaries in the base folder. The enabled flag and threshold index come
 * from a Settings object; counts and the segmenter load only once the filter is enabled, while the
 * lists always load. classify runs the list, subject mark, signature and keyword checks before
 * combining per-word probabilities. learnSpam and learnNormal change counts in memory until save
 * writes them, and one mutex guards all state, with the Locked helpers expecting it held.
 */
#include "spamfilter/CSpamFilter.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <set>

#include "cppjieba/MixSegment.hpp"
#include "database/DBManager.h"
#include "database/DBRecords.h"
#include "runtime/CryptUtil.h"
#include "runtime/FileUtil.h"
#include "runtime/Logger.h"
#include "runtime/StrUtil.h"
#include "runtime/UserPath.h"

namespace {

// The stored threshold index picks one of these; a mail whose combined probability is at or above
// the picked value counts as spam.
constexpr double kThresholds[] = {0.04, 0.07, 0.09};
constexpr const char* kCountSeparator = " = ";
// A subject containing this mark is never judged spam; the match is a plain byte search.
constexpr const char* kSecretSubjectMark = "[密]";

// Only A to Z are lowered; every other byte, including those of UTF-8 sequences, passes unchanged.
std::string lowerAscii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// The segmenter gives up on a whole text at its first malformed byte: such bytes become blanks (by way
// of the replacement character the conversion puts in their place), so the words around them count.
std::string withMalformedBytesBlanked(const std::string& text) {
  // Replacement characters already present in the text also become blanks.
  std::string clean = StrUtil::wideToUtf8(StrUtil::utf8ToWide(text));
  StrUtil::replaceAll(clean, "\xEF\xBF\xBD", " ");
  return clean;
}

// Splits on LF and drops one trailing CR per line. A final LF adds no empty line, but blank lines
// inside the text are kept, and an unreadable file gives no lines.
std::vector<std::string> fileLines(const std::string& path) {
  std::vector<std::string> lines;
  std::string content;
  if (!FileUtil::readOwnFile(path, content)) return lines;
  std::size_t start = 0;
  while (start < content.size()) {
    std::size_t end = content.find('\n', start);
    if (end == std::string::npos) end = content.size();
    std::string line = content.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

// Count files: one entry per CR LF line, key + " = " + count enciphered and Base64-encoded. A later
// line with the same key wins; a line without the separator is skipped.
std::map<std::string, int> readCountFile(const std::string& path) {
  std::map<std::string, int> counts;
  for (const std::string& line : fileLines(path)) {
    if (line.empty()) continue;
    // rfind finds the last separator, so a key that itself contains " = " keeps everything before
    // the final one; for example, "a = b = 4" gives key "a = b" and count 4. atoi reads a bad
    // count as 0.
    const std::string plain = CryptUtil::desDecryptString(CryptUtil::base64DecodeString(line));
    const std::size_t separator = plain.rfind(kCountSeparator);
    if (separator == std::string::npos) continue;
    counts[plain.substr(0, separator)] = std::atoi(plain.c_str() + separator + std::strlen(kCountSeparator));
  }
  return counts;
}

void writeCountFile(const std::string& path, const std::map<std::string, int>& counts) {
  std::string content;
  // The map is ordered, so each write lists keys in sorted order. The atomic write leaves the old
  // file whole on failure, and the failure is only logged.
  for (const auto& [key, count] : counts) {
    content += CryptUtil::base64EncodeString(
        CryptUtil::desEncryptString(key + kCountSeparator + std::to_string(count)));
    content += "\r\n";
  }
  if (!FileUtil::writeFileAtomic(path, content)) {
    LOG_ERROR("CSpamFilter: writeFileAtomic(%s) failed: %s", path.c_str(), std::strerror(errno));
  }
}

// The empty address that normalizeAddress gives for text without '@' joins to "@".
std::string joinAddress(const CSpamFilter::Address& address) { return address.user + "@" + address.host; }

bool sameAddress(const CSpamFilter::Address& a, const CSpamFilter::Address& b) {
  return a.user == b.user && a.host == b.host;
}

// A dictionary the segmenter would abort on: missing, not a readable file, or (for the two it
// cannot do without) empty.
bool dictionaryUsable(const std::string& path, bool mustHaveContent) {
  // Checks run in order: existence by stat, a regular file, readability by access, and, when
  // mustHaveContent is set, a size above zero. Each failure logs its reason and stops the checks.
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    LOG_ERROR("CSpamFilter: dictionary stat(%s) failed: %s", path.c_str(), std::strerror(errno));
    return false;
  }
  if (!S_ISREG(info.st_mode)) {
    LOG_ERROR("CSpamFilter: dictionary %s is not a file", path.c_str());
    return false;
  }
  if (::access(path.c_str(), R_OK) != 0) {
    LOG_ERROR("CSpamFilter: dictionary access(%s) failed: %s", path.c_str(), std::strerror(errno));
    return false;
  }
  if (mustHaveContent && info.st_size == 0) {
    LOG_ERROR("CSpamFilter: dictionary %s is empty", path.c_str());
    return false;
  }
  return true;
}

// Appends without looking for an equal entry, so the in-memory list can hold one address twice.
void appendAddresses(std::vector<CSpamFilter::Address>& list, const std::vector<std::string>& addresses) {
  for (const std::string& text : addresses) list.push_back(CSpamFilter::normalizeAddress(text));
}

// Removes only the first equal entry for each given text, so an address held twice keeps one copy
// in memory.
void removeAddresses(std::vector<CSpamFilter::Address>& list, const std::vector<std::string>& addresses) {
  for (const std::string& text : addresses) {
    const CSpamFilter::Address address = CSpamFilter::normalizeAddress(text);
    const auto found = std::find_if(list.begin(), list.end(),
                                    [&](const CSpamFilter::Address& entry) { return sameAddress(entry, address); });
    if (found != list.end()) list.erase(found);
  }
}

std::vector<std::string> joinAddresses(const std::vector<CSpamFilter::Address>& list) {
  std::vector<std::string> texts;
  texts.reserve(list.size());
  for (const CSpamFilter::Address& address : list) texts.push_back(joinAddress(address));
  return texts;
}

CSpamFilter::Settings databaseSettings() {
  CSpamFilter::Settings settings;
  // The lambdas fetch the DBManager instance on each call rather than holding it.
  settings.readEnabled = [] { return DBManager::getInstance()->isEnabledSpamFilter(); };
  settings.writeEnabled = [](int enabled) { return DBManager::getInstance()->setEnabledSpamFilter(enabled); };
  settings.readThresholdIndex = [] { return DBManager::getInstance()->getSpamFilterThreshold(); };
  return settings;
}

}  // namespace

// The order matches the five paths the constructor builds; getInstance adopts each file from the
// installation before the filter is built.
const char* const CSpamFilter::kDataFiles[5] = {"normal.txt", "spam.txt", "black.txt", "white.txt",
                                                "white_keywords.utf8"};

CSpamFilter* CSpamFilter::getInstance() {
  // What the filter learns is the user's: it lies in the user data directory, never in the shared
  // (perhaps read-only) installation, which keeps only the dictionaries. An older version's learnt
  // files in the installation are taken over once.
  static CSpamFilter* const instance = [] {
    // Each learnt file is taken over before the constructor reads the data folder, so the first
    // load already sees it.
    for (const char* name : kDataFiles) adopt_installation_file(FileUtil::joinPath(kDataFolder, name));
    return new CSpamFilter(kBaseFolder, user_data_file(kDataFolder), databaseSettings());
  }();
  return instance;
}

// The data folder defaults to "classify_data" under the base folder, which also holds the
// dictionaries.
CSpamFilter::CSpamFilter(const std::string& baseFolder, Settings settings)
    : CSpamFilter(baseFolder, FileUtil::joinPath(baseFolder, "classify_data"), std::move(settings)) {}

CSpamFilter::CSpamFilter(const std::string& baseFolder, const std::string& dataFolder, Settings settings)
    : baseFolder_(baseFolder),
      dataFolder_(dataFolder),
      normalPath_(FileUtil::joinPath(dataFolder_, "normal.txt")),
      spamPath_(FileUtil::joinPath(dataFolder_, "spam.txt")),
      blackPath_(FileUtil::joinPath(dataFolder_, "black.txt")),
      whitePath_(FileUtil::joinPath(dataFolder_, "white.txt")),
      whiteKeywordsPath_(FileUtil::joinPath(dataFolder_, "white_keywords.utf8")),
      settings_(std::move(settings)) {
  // A failed makeDirs is only logged; reads then find no files, and later writes fail and log.
  if (!FileUtil::makeDirs(dataFolder_)) {
    LOG_ERROR("CSpamFilter: makeDirs(%s) failed: %s", dataFolder_.c_str(), std::strerror(errno));
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // Counts and the segmenter are skipped while the filter is disabled and are loaded later by
  // setEnabled(true). The lists load whatever the setting, so list edits work while the filter is
  // disabled.
  enabled_ = settings_.readEnabled() != 0;
  thresholdIndex_ = settings_.readThresholdIndex();
  if (enabled_) loadCounts();
  loadLists();
  if (enabled_) initSegment();
}

CSpamFilter::~CSpamFilter() = default;

// All five paths are checked before the segmenter is built, and only the first three are passed to
// it.
std::vector<std::string> CSpamFilter::dictionaryPaths() const {
  const std::string dict = FileUtil::joinPath(baseFolder_, "dict");
  return {FileUtil::joinPath(dict, "jieba.dict.utf8"), FileUtil::joinPath(dict, "hmm_model.utf8"),
          FileUtil::joinPath(dict, "userdict.txt"), FileUtil::joinPath(dict, "idf.utf8"),
          FileUtil::joinPath(dict, "stop_words.utf8")};
}

void CSpamFilter::loadCounts() {
  normalCounts_ = readCountFile(normalPath_);
  spamCounts_ = readCountFile(spamPath_);
  whiteKeywords_ = fileLines(whiteKeywordsPath_);
  // save writes only after this flag is set, so empty maps never replace files that were not read.
  countsLoaded_ = true;
}

void CSpamFilter::loadLists() {
  // Only the keys matter; the count each line carries is ignored. The lists are appended to, not
  // replaced.
  for (const auto& [key, count] : readCountFile(blackPath_)) blackList_.push_back(normalizeAddress(key));
  for (const auto& [key, count] : readCountFile(whitePath_)) whiteList_.push_back(normalizeAddress(key));
}

bool CSpamFilter::initSegment() {
  // A segmenter already built is reused. After a failure, the next setEnabled(true) tries again.
  if (segmenter_) return true;
  const std::vector<std::string> paths = dictionaryPaths();
  // cppjieba ends the process on a dictionary it cannot read: look before it does.
  for (std::size_t i = 0; i < paths.size(); ++i) {
    // i < 2 makes the first two dictionaries, the word dictionary and the model, require content.
    if (!dictionaryUsable(paths[i], i < 2)) {
      LOG_ERROR("CSpamFilter: no segmenter; the word test judges nothing spam");
      return false;
    }
  }
  try {
    // A throw leaves segmenter_ empty, and the word test then judges no mail spam.
    segmenter_ = std::make_unique<cppjieba::MixSegment>(paths[0], paths[1], paths[2]);
  } catch (const std::exception& e) {
    LOG_ERROR("CSpamFilter: building the segmenter failed: %s", e.what());
    return false;
  }
  LOG_INFO("CSpamFilter init ok!");
  return true;
}

int CSpamFilter::setEnabled(bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (on) {
    initSegment();
    if (!countsLoaded_) loadCounts();
  }
  // enabled_ takes the new value whatever writeEnabled returns, and that result goes to the
  // caller.
  const int result = settings_.writeEnabled(on ? 1 : 0);
  enabled_ = on;
  return result;
}

// "Ann <Ann@Host>" gives user "Ann", taken after the last '<', and host "Host", taken between '@'
// and the first '>' after it; lowering gives {"ann", "host"}. Text without '@' gives an empty
// address. With several '@', the user ends at the first one and the host starts after the last, so
// "a@b@c" gives {"a", "c"}.
CSpamFilter::Address CSpamFilter::normalizeAddress(const std::string& text) {
  const std::size_t at = text.find('@');
  if (at == std::string::npos) return {};
  std::string user = text.substr(0, at);
  const std::size_t open = user.rfind('<');
  if (open != std::string::npos) user = user.substr(open + 1);
  const std::size_t close = text.find('>', at);
  std::string host = text.substr(at, close == std::string::npos ? std::string::npos : close - at);
  host = host.substr(host.rfind('@') + 1);
  return {lowerAscii(user), lowerAscii(host)};
}

bool CSpamFilter::isInAddressList(const std::string& sender, const std::vector<Address>& list) {
  const Address address = normalizeAddress(sender);
  return std::any_of(list.begin(), list.end(), [&](const Address& entry) {
    // A list entry whose user is "*" matches every sender at its host; the hosts must match
    // exactly after lowering.
    return entry.host == address.host && (entry.user == address.user || entry.user == "*");
  });
}

std::vector<std::string> CSpamFilter::tokenize(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  return tokenizeLocked(text);
}

std::vector<std::string> CSpamFilter::tokenizeLocked(const std::string& text) const {
  // Returns an empty list while the filter is disabled or has no segmenter, so learn then adds
  // nothing.
  if (!enabled_ || !segmenter_) return {};
  std::string cleaned;
  cleaned.reserve(text.size());
  for (char c : text) {
    // Line breaks are dropped, not blanked, so the words on either side of a break join.
    if (c != '\n' && c != '\r') cleaned.push_back(c);
  }
  std::vector<std::string> words;
  segmenter_->Cut(withMalformedBytesBlanked(lowerAscii(std::move(cleaned))), words, true);
  // The set makes each word count once per text and sorts the words; the lone blank token is
  // dropped.
  std::set<std::string> distinct(words.begin(), words.end());
  distinct.erase(" ");
  return {distinct.begin(), distinct.end()};
}

double CSpamFilter::tokenProbability(const std::string& word) {
  std::lock_guard<std::mutex> lock(mutex_);
  return tokenProbabilityLocked(word);
}

// Spam 3 and normal 1 give 4 > 3 and 3/4 = 0.75; spam 1 and normal 1 give 0.4; spam 5 alone gives
// 0.99, and spam 2 alone gives 0.4. The clamp keeps every value between 0.01 and 0.99, so the logs
// in combineProbabilities stay finite.
double CSpamFilter::tokenProbabilityLocked(const std::string& word) const {
  const auto spam = spamCounts_.find(word);
  const auto normal = normalCounts_.find(word);
  const bool inSpam = spam != spamCounts_.end();
  const bool inNormal = normal != normalCounts_.end();
  if (inSpam && inNormal) {
    const double s = spam->second;
    const double n = normal->second;
    if (s + n <= 3) return 0.4;
    return std::clamp(s / (s + n), 0.01, 0.99);
  }
  if (inSpam && spam->second > 2) return 0.99;
  if (inNormal && normal->second > 2) return 0.01;
  return 0.4;
}

double CSpamFilter::combineProbabilities(const std::vector<double>& probabilities) {
  // log A and log B instead of A and B: a few hundred words drive both products to zero and A / (A + B)
  // to NaN, which would make every long mail not spam.
  double logA = 0.0;
  double logB = 0.0;
  for (double p : probabilities) {
    logA += std::log(p);
    logB += std::log1p(-p);
  }
  // The result equals A / (A + B). For 0.99 and 0.4, A is 0.396 and B is 0.006, which gives about
  // 0.985; an empty list gives 0.5.
  return 1.0 / (1.0 + std::exp(logB - logA));
}

double CSpamFilter::spamProbability(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Unlike classify, this does not require the segmenter. Without one the word list is empty and
  // the result is 0.5.
  if (!enabled_) return 0.0;
  std::vector<double> probabilities;
  for (const std::string& word : tokenizeLocked(text)) probabilities.push_back(tokenProbabilityLocked(word));
  return combineProbabilities(probabilities);
}

double CSpamFilter::thresholdLocked() const {
  constexpr int count = static_cast<int>(sizeof(kThresholds) / sizeof(kThresholds[0]));
  // An index outside the table falls back to the first threshold: 5 or -1 gives 0.04, while 2
  // gives 0.09.
  if (thresholdIndex_ < 0 || thresholdIndex_ >= count) return kThresholds[0];
  return kThresholds[thresholdIndex_];
}

bool CSpamFilter::classify(const MailRecord& mail) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!enabled_) return false;
  // The black list is checked first, so a sender on both lists is judged spam.
  if (isInAddressList(mail.from, blackList_)) return true;
  if (isInAddressList(mail.from, whiteList_)) return false;
  if (mail.subject.find(kSecretSubjectMark) != std::string::npos) return false;
  // Signed or encrypted mail is never judged spam.
  if (mail.issigned != 0 || mail.encrypted != 0) return false;
  const std::string text = mail.subject + " " + mail.body_text;
  // The keywords are matched case-sensitively on the raw subject and body, before any lowering or
  // cleaning.
  for (const std::string& keyword : whiteKeywords_) {
    if (text.find(keyword) != std::string::npos) return false;
  }
  // Without dictionaries there are no words, and no words would read as 0.5: never spam then.
  if (!segmenter_) return false;
  std::vector<double> probabilities;
  for (const std::string& word : tokenizeLocked(text)) probabilities.push_back(tokenProbabilityLocked(word));
  const double probability = combineProbabilities(probabilities);
  if (std::isnan(probability) || probability < thresholdLocked()) return false;
  // The verdict only: subject and body stay out of the log.
  LOG_DEBUG("CSpamFilter: mail %d is spam (probability %.6f)", mail.id, probability);
  return true;
}

void CSpamFilter::learn(const std::vector<const MailRecord*>& mails, Counts& counts) {
  // Callers hold mutex_. learntCount_ grows by the number of entries given, null ones included,
  // and save uses it only to tell whether anything was learnt.
  if (!enabled_) return;
  learntCount_ += static_cast<int>(mails.size());
  for (const MailRecord* mail : mails) {
    if (mail == nullptr) continue;
    // Each mail adds one to each distinct word it holds, so a count is the number of learnt mails
    // that contain the word.
    for (const std::string& word : tokenizeLocked(mail->subject + " " + mail->body_text)) ++counts[word];
  }
}

void CSpamFilter::learnSpam(const std::vector<const MailRecord*>& mails) {
  std::lock_guard<std::mutex> lock(mutex_);
  learn(mails, spamCounts_);
}

void CSpamFilter::learnNormal(const std::vector<const MailRecord*>& mails) {
  std::lock_guard<std::mutex> lock(mutex_);
  learn(mails, normalCounts_);
}

void CSpamFilter::save() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Nothing is written unless the filter is enabled, counts were loaded and at least one mail was
  // learnt. learntCount_ is not reset, so later saves rewrite both files, while the lists are not
  // saved here because each list change writes its file at once.
  if (!enabled_ || learntCount_ <= 0 || !countsLoaded_) return;
  writeCountFile(normalPath_, normalCounts_);
  writeCountFile(spamPath_, spamCounts_);
}

void CSpamFilter::rewriteList(const std::vector<Address>& list, const std::string& path) {
  std::map<std::string, int> entries;
  // The map drops duplicate addresses and orders them; each gets count 1, which loadLists ignores.
  for (const Address& address : list) entries[joinAddress(address)] = 1;
  writeCountFile(path, entries);
}

void CSpamFilter::addBlackList(const std::vector<std::string>& addresses) {
  std::lock_guard<std::mutex> lock(mutex_);
  appendAddresses(blackList_, addresses);
  // The file is rewritten from the whole in-memory list on every change.
  rewriteList(blackList_, blackPath_);
}

void CSpamFilter::delBlackList(const std::vector<std::string>& addresses) {
  std::lock_guard<std::mutex> lock(mutex_);
  removeAddresses(blackList_, addresses);
  rewriteList(blackList_, blackPath_);
}

void CSpamFilter::addWhiteList(const std::vector<std::string>& addresses) {
  std::lock_guard<std::mutex> lock(mutex_);
  appendAddresses(whiteList_, addresses);
  rewriteList(whiteList_, whitePath_);
}

void CSpamFilter::delWhiteList(const std::vector<std::string>& addresses) {
  std::lock_guard<std::mutex> lock(mutex_);
  removeAddresses(whiteList_, addresses);
  rewriteList(whiteList_, whitePath_);
}

std::vector<std::string> CSpamFilter::getBlackList() {
  std::lock_guard<std::mutex> lock(mutex_);
  return joinAddresses(blackList_);
}

std::vector<std::string> CSpamFilter::getWhiteList() {
  std::lock_guard<std::mutex> lock(mutex_);
  return joinAddresses(whiteList_);
}

bool CSpamFilter::isEnabled() {
  std::lock_guard<std::mutex> lock(mutex_);
  return enabled_;
}

int CSpamFilter::thresholdIndex() {
  std::lock_guard<std::mutex> lock(mutex_);
  return thresholdIndex_;
}

std::size_t CSpamFilter::spamWordCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  return spamCounts_.size();
}

std::size_t CSpamFilter::normalWordCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  return normalCounts_.size();
}

bool CSpamFilter::hasSegmenter() {
  std::lock_guard<std::mutex> lock(mutex_);
  return segmenter_ != nullptr;
}
