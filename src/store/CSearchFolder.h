#pragma once
// A folder of the built-in special account. Most are views: they list the mails of all other
// accounts that meet a fixed condition chosen by the folder's name (unread, starred, encrypted or
// signed, favourite). A folder whose name begins with "~local_store_" is a temporary folder
// instead: an ordinary folder, emptied at every start.
//
// A view's index is loaded at construction and again by every update (a receive of the view), and
// never otherwise: a mail that is read, flagged, stored, moved or deleted meanwhile enters or leaves
// the view at its next update. Listing resolves the index afresh each time. A view ignores paging:
// it always lists all its mails, in ascending id order.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "store/CSpecialFolder.h"

class CSearchFolder : public CSpecialFolder {
 public:
  // Makes the folder; a view has loaded its index when this returns (without any event).
  static std::shared_ptr<CSearchFolder> create(CFolderManager* manager, int cacheSize, const FolderRecord& record,
                                               const std::string& storeDir);

  // The condition of a view named `name` on t_email, or null for a temporary folder or an unknown
  // name. Exact, case-sensitive names; the texts are fixed and never hold request text.
  static const char* getSearchCondition(const std::string& name);
  static bool isTemporaryName(const std::string& name);

  // A view: reloads its index and asks the listener to refresh the view (one event of type 5 with
  // the view's folder id); 0, or -1 for an unknown condition name. A temporary folder: its receive
  // (nothing to fetch for this account), then 0.
  int update(AbstractCallback* callback) override;
  // Loads a view's index from main.db: 0, or -1 for an unknown name or a failed query (the view is
  // then empty). With a callback, one refresh event after the load.
  int initFolder(AbstractCallback* callback);
  // Only marks the folder loaded: a view loads through the overload above.
  int initFolder() override;
  // A view: all its mails whatever max and start say; its listed count becomes their number (in
  // memory only).
  std::vector<MailPtr> listMail(unsigned max, int start) override;
  std::map<std::uint32_t, MailPtr> listMail() override;
  MailPtr getMailById(unsigned id) override;
  bool isView() const override { return !m_temporary; }

 private:
  CSearchFolder(CFolderManager* manager, int cacheSize, const FolderRecord& record, std::string storeDir);

  const FolderRecord m_record;  // as given at construction; its name chooses the condition
  const bool m_temporary;
};
