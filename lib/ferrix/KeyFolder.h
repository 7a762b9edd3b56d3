#pragma once
// The identity key files "PrivateFiles/<IDENTITY>/private.se" below the key folder, reached through
// no symbolic link below it, and read only when they are this user's own: a link, another user's
// copy or a file others may rewrite would otherwise give the engine a key of their choosing (the
// store key logged in and mails read with it), and a link on the way would have it write or remove
// where they point. The key folder itself must be no link; the folders above it are the start's to
// judge. Refusals and failures are named in the engine's log.

#include <string>

namespace ferrix {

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

// Removes the identity's key file (a link in its place: the link alone) and its folder once empty.
// FERRIX_OK; FERRIX_E_NO_SUCH_KEY when there is none; FERRIX_E_KEY_FILE_REFUSED when a folder on the
// way is a link or another user's; FERRIX_E_FILE_IO.
int removeKeyFile(const std::string& keyRoot, const std::string& identity);

}  // namespace ferrix
