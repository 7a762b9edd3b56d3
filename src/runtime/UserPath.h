#pragma once
// The user data directory: every file of the user's lies under it. It is chosen once at start-up,
// on the main thread, before any other thread reads it; until then it is "user1".

#include <string>

// Chooses the user data directory ("StorePath", else "data_" + MD5 of the user name) and migrates an
// old "user1" folder. Returns the user-name query's result (0 when "StorePath" decided or it failed).
int set_user_path();

// A copy of the current user data directory (no trailing separator).
std::string get_user_path();

// Replaces the user data directory; for set_user_path itself and for tests.
void assign_user_path(const std::string& path);

// Where set_user_path reads the user name: false when it cannot be read. Tests replace the
// system's query to choose the name.
using UserNameQuery = bool (*)(std::string& name);
void set_user_name_query(UserNameQuery query);
