/*
 * Serialises a PendingMove as line text for the move journal: a header line "move <source>
 * <destination>" and one line per item, which decode reads back. MoveJournal only binds the
 * ".move" entries of EntryJournal to this type.
 */
#include "store/MoveJournal.h"

#include <cstring>
#include <sstream>
#include <utility>

namespace {

constexpr char kMoveEntrySuffix[] = ".move";
constexpr char kMoveHeaderWord[] = "move";

// An item's kind is its index in this string, so encode prints kMoveKindLetters[kind] and decode
// recovers the kind from the letter's offset.
constexpr char kMoveKindLetters[] = "LSB";  // in the order of PendingMove::Kind

}  // namespace

bool PendingMove::hasKind(Kind kind) const {
  for (const Item& item : items) {
    if (item.kind == kind) return true;
  }
  return false;
}

std::string PendingMove::encode() const {
  std::ostringstream out;
  out << kMoveHeaderWord << ' ' << sourceFolderId << ' ' << destinationFolderId << '\n';
  for (const Item& item : items) {
    out << kMoveKindLetters[static_cast<int>(item.kind)] << ' ' << item.mailId << ' ' << item.earlierId << ' '
        << item.done << ' ' << item.uid << '\n';
  }
  return out.str();
}

bool PendingMove::decode(const std::string& text, PendingMove& move) {
  std::istringstream in(text);
  std::string line;
  if (!std::getline(in, line)) return false;
  std::istringstream header(line);
  std::string word;
  if (!(header >> word >> move.sourceFolderId >> move.destinationFolderId) || word != kMoveHeaderWord) return false;
  move.items.clear();
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string letter;
    Item item;
    if (!(fields >> letter >> item.mailId >> item.earlierId >> item.done) || letter.size() != 1) return false;
    const char* kind = std::strchr(kMoveKindLetters, letter[0]);
    // strchr also finds the terminating zero, so that match is rejected like an unknown letter.
    if (kind == nullptr || *kind == '\0') return false;
    fields >> std::ws;
    // The uid is the rest of the line, so inner spaces survive the round trip because encode
    // writes the uid last.
    std::getline(fields, item.uid);
    if (item.uid.empty()) return false;
    item.kind = static_cast<Kind>(kind - kMoveKindLetters);
    move.items.push_back(std::move(item));
  }
  return !move.items.empty();
}

MoveJournal::MoveJournal(std::string directory) : EntryJournal(std::move(directory), kMoveEntrySuffix, "move") {}
