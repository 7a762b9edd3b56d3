/*
 * Defines the abstract task queue's destructor out of line.
 */
#include "protocol/IMAPTaskManager.h"

IMAPTaskManager::~IMAPTaskManager() = default;
