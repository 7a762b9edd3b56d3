/*
 * Answers main.db usability by asking the DBManager singleton on every call.
 */
#include "rpc/MainDbState.h"

#include "database/DBManager.h"

bool main_db_state::usable() { return DBManager::getInstance()->isUsable(); }
