#pragma once
// The risk scanner's word lists, read once per process: the known domain suffixes, the companies
// (one line of domains each) and the trusted main domains. Everything is kept upper-cased (ASCII),
// as every comparison of the scanner is made that way.

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace riskscan {

class SuffixList {
 public:
  // Suffixes in file order (they carry their leading dot); earlier ones win.
  void assign(std::vector<std::string> upperSuffixes);
  bool empty() const { return suffixes_.empty(); }
  std::size_t size() const { return suffixes_.size(); }

  // Of the suffixes whose first occurrence in `upperText` is followed by the end of the text, ".",
  // ":" or "/", the earliest in file order: the position of that occurrence, or npos when none.
  // A trie walk from each position of the text: linear in the text for any number of suffixes.
  std::size_t findWinningSuffix(const std::string& upperText) const;

 private:
  struct Node {
    std::vector<std::pair<unsigned char, std::uint32_t>> children;  // sorted by byte
    std::int32_t suffix = -1;                                       // index of the suffix ending here
  };
  std::uint32_t child(std::uint32_t node, unsigned char byte) const;
  std::uint32_t addChild(std::uint32_t node, unsigned char byte);

  std::vector<std::string> suffixes_;
  std::vector<Node> nodes_;
};

struct WordLists {
  SuffixList suffixes;
  std::vector<std::string> companies;
  std::set<std::string> trustedDomains;
};

// Reads the three files once (relative to the working directory); missing files give empty lists.
const WordLists& wordLists();

std::string asciiUpper(std::string text);

}  // namespace riskscan
