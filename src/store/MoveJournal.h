#pragma once
// Moves of mail between the folders of one account, written down before their first step and
// struck out after their last. A kill may stop a move between storing its copy (or the server's
// MOVE) and removing its source; the start that follows finishes each move written down: a local
// move whose copy is stored loses its source, a server move loses its source once the source
// folder's listing no longer holds the uid. Nothing is removed that has no copy.

#include <string>
#include <vector>

#include "store/EntryJournal.h"

struct PendingMove {
  // kLocal: a copy here, then the source goes. kServer: the server's MOVE, then the source goes.
  // kLarge: a copy here, the source marked deleted, the server's MOVE, then the source goes.
  enum class Kind { kLocal, kServer, kLarge };
  struct Item {
    Kind kind = Kind::kLocal;
    int mailId = 0;
    // The destination's mail with the same uid before the move (0: none): a different mail under
    // that uid afterwards is the move's copy.
    int earlierId = 0;
    // The source's state before the move (kLarge: what it gets back when the server did not move it).
    int done = 0;
    std::string uid;
  };
  int sourceFolderId = 0;
  int destinationFolderId = 0;
  std::vector<Item> items;
  std::string path;  // the entry's file, set by begin() and pending()

  bool hasKind(Kind kind) const;
  // Whether only the source folder's next listing can tell how far the move got.
  bool waitsForListing() const { return hasKind(Kind::kServer) || hasKind(Kind::kLarge); }
  std::string encode() const;
  // False for text that no encode() wrote.
  static bool decode(const std::string& text, PendingMove& move);
};

class MoveJournal : public EntryJournal<PendingMove> {
 public:
  explicit MoveJournal(std::string directory);
};
