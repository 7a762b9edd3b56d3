#pragma once
// The engine's USB-key mode: the device calls and the key calls that work on the open USB key.
// Identities are normalized; PINs are the devices' own.

#include "ferrix/Engine.h"
#include "ferrix/KeyFile.h"

#include <string>

namespace ferrix {

int usbLoginDevice(int slot, const std::string& identity, const std::string& pin, int* keyCount);
int usbLoginMulti(const std::string& identity, const std::string& pin);
int usbIsUserExists(const std::string& identity);
int usbDeletePrivate(const std::string& identity);
int usbChangePassword(const std::string& oldPin, const std::string& newPin);
// Where a downloaded key would go: FERRIX_OK in key-file mode or with a device open, else
// FERRIX_E_NOT_LOGGED_IN (asked before the key server, so that no one-time code is spent in vain).
int keyDestinationReady();
// The open device, for a key stored on it and logged in; empty in key-file mode or with none open.
DeviceMark openDeviceMark();
// A downloaded or handed key goes onto the open device, sealed under its PIN.
int storeOnOpenDevice(const KeyRecord& record);
// Closes the open device (Logout) and forgets its PIN.
void usbCloseDevice();
// Closes the open device when it was pulled and ends the log-ins of pulled devices.
void usbSweep();

}  // namespace ferrix
