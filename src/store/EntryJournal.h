#pragma once
// A folder of entries, one file each, written down durably before a change of several steps begins
// and struck out after its last step: the start after a kill finds every change that was under way.
// EntryJournal<Entry> reads and writes entries of one kind; Entry gives encode(), a static
// decode(text, entry) that is false for text no encode() wrote, and a `path` member for the file.

#include <atomic>
#include <string>
#include <utility>
#include <vector>

// The folder and its entries are reached from the user data folder without following a link; a
// link or another user's folder in the way is named in the log and left alone, as is a directory
// that does not lie in the user data folder.
class JournalFiles {
 public:
  // suffix ends every entry's file name; what names the entries in the log.
  JournalFiles(std::string directory, std::string suffix, std::string what);

  // The new entry's file, written and synced; empty when it could not be written (logged).
  std::string write(const std::string& text);
  void strikeOut(const std::string& path) const;
  // Each entry's file and text, in the order they were written; a file a kill left half-written
  // (its entry never began) and an unreadable one are removed.
  std::vector<std::pair<std::string, std::string>> read() const;
  // Removes an entry whose text is not one of this journal's (logged).
  void discard(const std::string& path) const;
  void clear() const;

 private:
  void removeEntry(const std::string& path) const;

  std::string m_directory;
  std::string m_suffix;
  std::string m_what;
  std::atomic<unsigned> m_counter{0};
};

template <typename Entry>
class EntryJournal {
 public:
  EntryJournal(std::string directory, std::string suffix, std::string what)
      : m_files(std::move(directory), std::move(suffix), std::move(what)) {}

  // Writes the entry durably before the change's first step; false when it could not be written
  // (the change must not start then).
  bool begin(Entry& entry) {
    entry.path = m_files.write(entry.encode());
    return !entry.path.empty();
  }
  void end(const Entry& entry) {
    if (!entry.path.empty()) m_files.strikeOut(entry.path);
  }
  // The entries a kill left behind, in the order they were begun; unreadable ones are logged and
  // removed.
  std::vector<Entry> pending() const {
    std::vector<Entry> entries;
    for (const auto& [path, text] : m_files.read()) {
      Entry entry;
      if (!Entry::decode(text, entry)) {
        m_files.discard(path);
        continue;
      }
      entry.path = path;
      entries.push_back(std::move(entry));
    }
    return entries;
  }
  // Forgets every entry (the account's folders are gone).
  void clear() { m_files.clear(); }

 private:
  JournalFiles m_files;
};
