#pragma once
// The bridge's module state, shared by its translation units and nothing else.

#include <atomic>
#include <map>
#include <mutex>
#include <string>

#include "security/SecurityTool.h"

class IniFile;

namespace security_state {

struct KeyEntry {
  std::string pin;
  std::string storeKey;  // protected until logged in, then clear
  bool loggedIn = false;
};

struct State {
  std::atomic<int> handle{-1};
  std::atomic<int> exchangeStatus{0};
  std::atomic<int> keyStorage{0};
  std::mutex setupMutex;  // the whole of init_engine

  // The key map, the pending registrations, the token server address and the key directory.
  std::mutex dataMutex;
  std::map<std::string, KeyEntry> keys;
  std::map<std::string, std::string> registrations;
  std::string tokenServer;
  std::string ibcDir;
};

// Created on first use and never destroyed: pool workers may use it while the process ends.
State& state();

// The section of "setup.ini" that holds the engine's settings.
constexpr char kSetupSection[] = "setup";

// The engine's open handle (0 while none is open).
inline int handle() { return state().handle.load(); }

// ASCII letters upper-cased, other bytes kept: identities and device names compare so.
std::string upperAscii(std::string text);

// Overwrites a secret before its memory is released or reused.
void wipe(std::string& secret);

// Whether a text fits the engine's 256-byte fields (at most 255 bytes, no zero byte).
bool textFits(const std::string& text);

std::string setupIniPath();
// The thirteen values of "setup.ini" as the file holds them (an absent key reads as empty).
SetupValues readSetupValues(const IniFile& ini);
std::string userDataDir();

}  // namespace security_state
