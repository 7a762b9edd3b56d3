#pragma once
// Reader and writer of the system's ini files ("setup.ini" of the security engine, "config/folder.ini").
// Every line that carries meaning is kept, comments included, in file order, so that a rewrite keeps
// the file's order. On disk lines end in CR LF; reading accepts LF as well.
//
// No lock: the owner must not change an instance while another thread uses it.

#include <string>
#include <vector>

struct IniEntry {
  std::string section;  // empty for a comment
  std::string key;
  std::string value;
  std::string rawLine;  // the whole comment line, "#" included; empty otherwise
  int isComment = 0;
};

class IniFile {
 public:
  // Loads the file at once; the second argument is accepted for older callers and ignored.
  explicit IniFile(const std::string& path, int unused = 0);
  // Saves changes that were not saved yet ("AUTO save Config file[...]" on the standard output).
  ~IniFile();

  IniFile(const IniFile&) = delete;
  IniFile& operator=(const IniFile&) = delete;

  // Replaces the entries with the file's. A missing file reads as empty and is not created.
  void load();

  // The value of the first entry with exactly this section and key; the empty text (and a note on
  // the standard output) when there is none.
  std::string getValue(const std::string& section, const std::string& key) const;

  // Replaces the key's value in the first run of entries of the section, or inserts the key at the
  // end of that run; a new section goes to the end of the file.
  void setValue(const std::string& section, const std::string& key, const std::string& value);

  // Rewrites the whole file so that a crash never leaves it half-written. 0, or -1 when it could not
  // be written (logged); the old file is then untouched and the changes stay pending.
  int save();

  const std::vector<IniEntry>& entries() const { return entries_; }
  const std::string& path() const { return path_; }
  bool dirty() const { return dirty_; }

 private:
  std::string render() const;

  std::vector<IniEntry> entries_;
  std::string path_;
  bool dirty_ = false;
};
