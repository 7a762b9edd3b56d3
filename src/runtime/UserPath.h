#pragma once
// The user data directory: every file of the user's lies under it. It is chosen once at start-up,
// on the main thread, before any other thread reads it; until then it is "user1".

#include <string>
#include <vector>

// What set_user_path answers when the chosen folder is refused (see check_user_folder).
constexpr int kUserPathRefused = -1;

// Chooses the user data directory ("StorePath", read and judged as readStorePath says, else "data_"
// + MD5 of the user name), judges its whole path as it will be used (UTF-8, NAME_MAX and PATH_MAX
// with room for what the start makes below it: userPathFault; as the databases will read it, links
// followed, with room for their longest file: databasePathFault), checks the folders it lies in from
// "/" down (platform::checkFoldersOnPath; a relative path lies in the working directory), the part
// still to be made included, creates what is missing (each folder by mkdirat in the checked one
// above it) and checks the user data folder with check_user_folder before anything logs or moves
// into it; then logs the choice and the check's warnings and migrates an old "user1" folder.
// Returns the user-name query's result (0 when "StorePath" decided or it failed), or
// kUserPathRefused when "StorePath" or the folder is refused: `refusal` then says why (the call,
// the path and the error, or the rule broken), and nothing has been written there or logged; when
// "StorePath", the path or a folder on the way is refused, nothing has been made either. Where an
// older reading of "StorePath" (with its leading byte-order mark or white space) put the folder
// elsewhere and that place holds something, the start is refused naming both.
// Warnings are written to standard error as well, as the log is not open when they are found.
int set_user_path(std::string* refusal = nullptr);

// Checks a folder the service keeps its user's files in, before trusting it: it must be a folder of
// this user reached without following a link, and so must every entry directly in it and every
// folder at any depth below it. A folder shared with others (the sticky bit, write for a group other
// than the user's private group, or an ACL entry letting another user or group write) is not the
// user's own: refused, left as it is. A folder that others may write to otherwise (its group or
// others' bits, or an ACL entry for the folders in it), the folder itself or any folder below it
// whatever the modes above, is made 0700 through its own descriptor before its entries are listed,
// so that nothing can be added to it once they are judged; as anyone could have added entries to it
// until then, its entries are checked the same way, at any depth (each folder reached through the
// descriptor of the one holding it, and closed before it is listed), and no entry other than a
// folder may have more than one link or be open to another user's writes (platform::distrustedEntry).
// The walk holds no stack frame per level; a tree that would hold more than
// userfolder::kMostFoldersHeld folders open at once is refused as too deep or too wide to judge.
// When the folder is refused, every folder made 0700 gets its mode back through the same descriptor,
// and a mode that reads back otherwise is named. Returns why the folder is refused (empty when it is
// accepted); `warnings` gets a line for each folder made 0700. A missing folder is accepted, with
// nothing to check.
std::string check_user_folder(const std::string& path, std::vector<std::string>* warnings);

// A copy of the current user data directory (no trailing separator).
std::string get_user_path();

// Replaces the user data directory; for set_user_path itself and for tests.
void assign_user_path(const std::string& path);

// The path of a file or folder that the service keeps for the user under the user data directory.
std::string user_data_file(const std::string& name);

// A file the user changes at run time that older versions kept in the installation folder (the
// working directory), `name` relative to both: where the user data directory has no such file yet
// and the installation has one, it is copied over once (mode 0600), so that no rule or list is
// lost; the installation's file is never changed. Returns the file's path under the user data
// directory. A failed copy is logged; the caller then starts from an empty file.
std::string adopt_installation_file(const std::string& name);

// Where set_user_path reads the user name: false when it cannot be read. Tests replace the
// system's query to choose the name.
using UserNameQuery = bool (*)(std::string& name);
void set_user_name_query(UserNameQuery query);

// Called by check_user_folder with the path of each folder whose entries it has just listed, before
// any of them is judged; tests act there as another user would. None unless a test sets one.
using FolderListedHook = void (*)(const std::string& path);
void set_folder_listed_hook(FolderListedHook hook);
