#pragma once
// The files the engine keeps in its key folder, the identity key files
// "PrivateFiles/<IDENTITY>/private.se" and the key server's parameters ("params") and revocation list
// ("irl"), reached through no symbolic link below it, and read only when they are this user's own:
// a link, another user's copy or a file others may rewrite would otherwise give the engine a key of
// their choosing (the store key logged in and mails read with it), or a key server of their
// choosing (the identity's password sent to it, the key it hands out stored as the user's), and a
// link on the way would have it write or remove where they point. The key folder itself must be no
// link; the folders above it are the start's to judge. Each folder the engine writes or removes in,
// from the key folder down, is held open as a platform::FolderBelow. Refusals and failures are named
// in the engine's log.
//
// A writer killed before its rename leaves its temporary file ("<name>.tmp<pid>"): those of writers
// that no longer run are removed, unread, when their folder is next written and when the key is
// removed.

#include <string>

namespace ferrix {

extern const char kParametersFileName[];  // "params"
extern const char kRevocationFileName[];  // "irl"

// Reads the identity's key file into `text`: FERRIX_OK; FERRIX_E_NO_SUCH_KEY when there is none;
// FERRIX_E_KEY_FILE_REFUSED when it, or a folder on its way, is not one the user keeps for itself
// (platform::openOwnFileBelow: a link, another user's, others may write); FERRIX_E_FILE_IO when it
// cannot be read.
int readKeyFile(const std::string& keyRoot, const std::string& identity, std::string& text);

// Replaces the identity's key file with `text`, its folders made (0700) where missing: written to a
// temporary file of this process's in the same folder (created anew, never through a link), synced,
// renamed over the key file and the rename synced, so a writer killed at any moment leaves the old
// key or the new one. A link in place of the key file is replaced, never followed. FERRIX_OK;
// FERRIX_E_KEY_FILE_REFUSED when a folder on the way is a link or another user's; FERRIX_E_FILE_IO.
int writeKeyFile(const std::string& keyRoot, const std::string& identity, const std::string& text);

// Removes the identity's key file (a link in its place: the link alone), the temporary files dead
// writers left beside it, and its folder once empty. FERRIX_OK; FERRIX_E_NO_SUCH_KEY when there is
// no key file; FERRIX_E_KEY_FILE_REFUSED when a folder on the way is a link or another user's;
// FERRIX_E_FILE_IO.
int removeKeyFile(const std::string& keyRoot, const std::string& identity);

// The engine's file `name` directly in the key folder (kParametersFileName, kRevocationFileName),
// read as a key file is: true when read into `text`; false when it is missing, refused (named in the
// log) or cannot be read, all of which the caller takes as no file.
bool readEngineFile(const std::string& keyRoot, const std::string& name, std::string& text);

// Replaces the engine's file `name` in the key folder as writeKeyFile replaces a key file (the key
// folder made where missing): FERRIX_OK, or the failure, named in the log.
int writeEngineFile(const std::string& keyRoot, const std::string& name, const std::string& text);

// The identities with a key file, counted through no link: a folder of PrivateFiles holding a
// regular "private.se". 0 when there is no key folder or it cannot be listed.
int countKeyFiles(const std::string& keyRoot);

}  // namespace ferrix
