#pragma once
// The process-wide spam filter: a naive Bayes verdict over the words of a mail's subject and body,
// after a black list, a white list and white keywords. It learns from mail the user files as junk or
// as normal and keeps its counts and lists in files of its own: the installation's "spam_filter" holds
// the dictionaries, the user data directory's "spam_filter/classify_data" what the filter learns.
//
// Classification, learning, saving and list edits come from many threads (the stores of received
// mail, folder updates, RPC handlers); one mutex guards the whole filter.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

struct MailRecord;

namespace cppjieba {
class MixSegment;
}

class CSpamFilter {
 public:
  // The filter's two settings in t_sys; the process-wide filter reads and writes main.db.
  struct Settings {
    std::function<int()> readEnabled;           // "spam_filter": on when not 0
    std::function<int(int enabled)> writeEnabled;  // the database result
    std::function<int()> readThresholdIndex;    // "spam_filter_threshold"
  };

  // One address of the black or white list, both parts lower case; the user "*" stands for any
  // user of the host.
  struct Address {
    std::string user;
    std::string host;
  };

  static CSpamFilter* getInstance();

  // A filter over `baseFolder` (its "dict" and "classify_data" sub-folders).
  CSpamFilter(const std::string& baseFolder, Settings settings);
  // A filter with the dictionaries of `baseFolder` + "/dict" and the learnt counts, lists and
  // white keywords in `dataFolder`.
  CSpamFilter(const std::string& baseFolder, const std::string& dataFolder, Settings settings);
  ~CSpamFilter();
  CSpamFilter(const CSpamFilter&) = delete;
  CSpamFilter& operator=(const CSpamFilter&) = delete;

  // True when the mail is spam. Reads the sender, subject, plain body text and the security flags.
  bool classify(const MailRecord& mail);
  void learnSpam(const std::vector<const MailRecord*>& mails);
  void learnNormal(const std::vector<const MailRecord*>& mails);
  // Writes the word counts when the filter is on and has learnt since start-up.
  void save();

  // Switching on builds the segmenter and reads the counts and keywords if that has not happened
  // yet. Returns the database result of storing the switch.
  int setEnabled(bool on);

  void addBlackList(const std::vector<std::string>& addresses);
  void delBlackList(const std::vector<std::string>& addresses);
  void addWhiteList(const std::vector<std::string>& addresses);
  void delWhiteList(const std::vector<std::string>& addresses);
  std::vector<std::string> getBlackList();
  std::vector<std::string> getWhiteList();

  bool isEnabled();
  int thresholdIndex();
  std::size_t spamWordCount();
  std::size_t normalWordCount();
  // Whether the dictionaries were found and the segmenter built.
  bool hasSegmenter();

  // The combined probability of a text, 0.0 when the filter is off.
  double spamProbability(const std::string& text);
  // The distinct words of a text in byte order, the single blank left out; none when off.
  std::vector<std::string> tokenize(const std::string& text);
  double tokenProbability(const std::string& word);

  // (user, host) of an address with or without a display name and angle brackets, lower case;
  // ("", "") when it holds no "@".
  static Address normalizeAddress(const std::string& text);
  // A / (A + B) over the products A of the probabilities and B of their complements, computed on
  // their logarithms so that long texts do not underflow; 0.5 for no words.
  static double combineProbabilities(const std::vector<double>& probabilities);

  // The paths of the five dictionaries, in the order the segmenter set takes them.
  std::vector<std::string> dictionaryPaths() const;

  static constexpr const char* kBaseFolder = "spam_filter";
  // The learnt data's folder, below kBaseFolder in the user data directory.
  static constexpr const char* kDataFolder = "spam_filter/classify_data";
  // The files of the learnt data's folder.
  static const char* const kDataFiles[5];

 private:
  using Counts = std::map<std::string, int>;

  void loadCounts();
  void loadLists();
  bool initSegment();
  std::vector<std::string> tokenizeLocked(const std::string& text) const;
  double tokenProbabilityLocked(const std::string& word) const;
  double thresholdLocked() const;
  void learn(const std::vector<const MailRecord*>& mails, Counts& counts);
  void rewriteList(const std::vector<Address>& list, const std::string& path);
  static bool isInAddressList(const std::string& sender, const std::vector<Address>& list);

  std::mutex mutex_;
  const std::string baseFolder_;
  const std::string dataFolder_;
  const std::string normalPath_;
  const std::string spamPath_;
  const std::string blackPath_;
  const std::string whitePath_;
  const std::string whiteKeywordsPath_;
  Settings settings_;
  std::unique_ptr<cppjieba::MixSegment> segmenter_;
  Counts normalCounts_;
  Counts spamCounts_;
  std::vector<Address> blackList_;
  std::vector<Address> whiteList_;
  std::vector<std::string> whiteKeywords_;
  int thresholdIndex_ = 0;
  bool enabled_ = false;
  // The counts and keywords are read once, at the first moment the filter is on; until then a save
  // would overwrite files it never read.
  bool countsLoaded_ = false;
  int learntCount_ = 0;
};
