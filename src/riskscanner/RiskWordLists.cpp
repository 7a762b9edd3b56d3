#include "riskscanner/RiskWordLists.h"

#include <algorithm>
#include <fstream>
#include <mutex>
#include <unordered_map>

#include "runtime/Logger.h"

namespace riskscan {

namespace {

constexpr const char* kSuffixFile = "config/tld.txt";
constexpr const char* kCompanyFile = "config/company_domain.txt";
constexpr const char* kTrustedFile = "config/white_website.txt";
constexpr std::uint32_t kNoNode = 0;  // the root is never anybody's child

bool endsSuffixMatch(const std::string& text, std::size_t at) {
  return at == text.size() || text[at] == '.' || text[at] == ':' || text[at] == '/';
}

// The non-empty lines of a list file, each cut at its first tab and without a trailing CR.
std::vector<std::string> readListFile(const char* path) {
  std::vector<std::string> lines;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    LOG_WARN("risk word list %s cannot be read: the list stays empty", path);
    return lines;
  }
  std::string line;
  while (std::getline(in, line)) {
    line = line.substr(0, line.find('\t'));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) lines.push_back(asciiUpper(std::move(line)));
  }
  return lines;
}

}  // namespace

std::string asciiUpper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

std::uint32_t SuffixList::child(std::uint32_t node, unsigned char byte) const {
  const auto& children = nodes_[node].children;
  const auto at = std::lower_bound(children.begin(), children.end(), byte,
                                   [](const auto& entry, unsigned char b) { return entry.first < b; });
  return at != children.end() && at->first == byte ? at->second : kNoNode;
}

std::uint32_t SuffixList::addChild(std::uint32_t node, unsigned char byte) {
  if (const std::uint32_t existing = child(node, byte); existing != kNoNode) return existing;
  const auto made = static_cast<std::uint32_t>(nodes_.size());
  nodes_.emplace_back();
  auto& children = nodes_[node].children;
  const auto at = std::lower_bound(children.begin(), children.end(), byte,
                                   [](const auto& entry, unsigned char b) { return entry.first < b; });
  children.insert(at, {byte, made});
  return made;
}

void SuffixList::assign(std::vector<std::string> upperSuffixes) {
  suffixes_ = std::move(upperSuffixes);
  nodes_.assign(1, Node{});
  for (std::size_t i = 0; i < suffixes_.size(); ++i) {
    std::uint32_t node = 0;
    for (unsigned char byte : suffixes_[i]) node = addChild(node, byte);
    // A suffix listed twice keeps its first place.
    if (nodes_[node].suffix < 0) nodes_[node].suffix = static_cast<std::int32_t>(i);
  }
}

std::size_t SuffixList::findWinningSuffix(const std::string& upperText) const {
  // Each occurrence of a suffix is found by the walk from the position where it begins (a walk
  // ends after one byte unless that byte begins some suffix); positions are visited in order, so
  // the first visit of a suffix is its first occurrence.
  std::unordered_map<std::int32_t, bool> firstOccurrenceCounts;
  std::int32_t best = -1;
  std::size_t bestAt = std::string::npos;
  for (std::size_t start = 0; start < upperText.size(); ++start) {
    std::uint32_t node = 0;
    for (std::size_t at = start; at < upperText.size(); ++at) {
      node = child(node, static_cast<unsigned char>(upperText[at]));
      if (node == kNoNode) break;
      const std::int32_t suffix = nodes_[node].suffix;
      if (suffix < 0 || firstOccurrenceCounts.count(suffix) != 0) continue;
      const bool counts = endsSuffixMatch(upperText, at + 1);
      firstOccurrenceCounts.emplace(suffix, counts);
      if (counts && (best < 0 || suffix < best)) {
        best = suffix;
        bestAt = start;
      }
    }
  }
  return bestAt;
}

const WordLists& wordLists() {
  static WordLists lists;
  static std::once_flag loaded;
  std::call_once(loaded, [] {
    lists.suffixes.assign(readListFile(kSuffixFile));
    lists.companies = readListFile(kCompanyFile);
    const std::vector<std::string> trusted = readListFile(kTrustedFile);
    lists.trustedDomains.insert(trusted.begin(), trusted.end());
    LOG_INFO("risk word lists: %zu suffixes, %zu companies, %zu trusted domains", lists.suffixes.size(),
             lists.companies.size(), lists.trustedDomains.size());
  });
  return lists;
}

}  // namespace riskscan
