/*
 * Program entry that passes its arguments to launcherEntry and returns its status.
 */
#include "launcher/Launcher.h"

int main(int argc, char* argv[]) { return launcherEntry(argc, argv); }
