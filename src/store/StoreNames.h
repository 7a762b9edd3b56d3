#pragma once
// Names and directories of the mail store on disk. Every text that comes from outside (an e-mail
// address, a server folder name, a parent path) passes through storeComponent before it becomes
// part of a path, so a folder's directory always lies directly inside its account's store root
// and two different folders never share one.

#include <string>

namespace store_names {

// The name every account's local folder ("~local_store_" and the account id) starts with.
constexpr const char* kLocalStorePrefix = "~local_store_";

// The bit of a mail's flags that says it was read.
constexpr int kSeenFlag = 1;

// One plain file-name component for `text`: the text itself when it is already one (not empty,
// not "." or "..", valid UTF-8 without "/", "\", control character or "#", not too long, and not ending in a
// digit when `noTrailingDigit`); otherwise the text with those bytes made "_", cut to a safe
// length, followed by "#", the MD5 of the whole original text and "#". Different texts give
// different components.
std::string storeComponent(const std::string& text, bool noTrailingDigit = false);

// The account's store root: the user data directory, then the e-mail address immediately followed
// by the account id (the address never ends in a digit there, so the id is always readable off
// the end and no two accounts share a root).
std::string accountStoreRoot(const std::string& userDataDir, const std::string& email, int accountId);

// The directory of one folder: the account's root, then one component made of the parent path
// (when there is one other than "/") and the folder name. A folder never lies inside another
// folder's directory, so removing one folder's directory never takes another's mail.
std::string folderStoreDir(const std::string& storeRoot, const std::string& folderName, const std::string* parent);

// True when `path` is `root` or lies below it (compared by whole components, no file-system look-up).
bool isInside(const std::string& root, const std::string& path);

}  // namespace store_names
