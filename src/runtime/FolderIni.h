#pragma once
// Display names and folder flags of well-known server folders, by mail domain, from the
// installation's "config/folder.ini": one section per domain in lower case, one entry per server
// folder name with the value "display name|flag".

#include <string>
#include <vector>

#include "runtime/IniFile.h"

class FolderIni {
 public:
  // The process-wide instance over "config/folder.ini" in the working directory; never destroyed.
  static FolderIni* getInstance();

  // An instance over another file; the service uses only the one above.
  explicit FolderIni(const std::string& path);

  FolderIni(const FolderIni&) = delete;
  FolderIni& operator=(const FolderIni&) = delete;

  // Replaces `out` with the folder's display name and flag text for the mail domain (any case):
  // the pieces of the file's value split at "|"; else for "INBOX" (any case) "收件箱" and "16";
  // else the name itself and `flag`. Only reads, so concurrent calls are safe.
  void getFolderInfo(std::vector<std::string>& out, const std::string& domain,
                     const std::string& name, int flag) const;

 private:
  IniFile ini_;
};
