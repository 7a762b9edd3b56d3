#pragma once
// Reads a TNEF container ("winmail.dat", application/ms-tnef) so that the documents inside it are
// listed and saved like ordinary attachments.

#include <memory>
#include <string>
#include <vector>

#include "database/DBRecords.h"

class CTnefParser {
 public:
  CTnefParser();
  virtual ~CTnefParser();
  CTnefParser(const CTnefParser&) = delete;
  CTnefParser& operator=(const CTnefParser&) = delete;

  // Parses the container: 0, or a negative code when it cannot be read.
  int parse(const char* data, int length);
  // Appends one row per document of the container, numbered on after the list's last index (1
  // for an empty list). The parse result when negative, else 0.
  int getAttachments(std::vector<AttachRecord>& list);
  // The same with the first number given.
  int getAttachments(std::vector<AttachRecord>& list, int firstIndex);
  // The bytes of the n-th (1-based) document; false when the container could not be read or there
  // is no such document.
  bool getAttachmentData(int n, std::string& out) const;
  // The documents' names in order (UTF-8).
  std::vector<std::string> names() const;

 private:
  struct File {
    std::string name;
    std::string data;
    int index = 0;
  };
  int collectAttachments();

  struct State;
  std::unique_ptr<State> m_state;
  int m_result = -1;
  std::vector<File> m_files;
};
