// Entry of the engine and its debug-log helpers.
#pragma once

#include <string>

int RVXCoreMain(int argc, char **argv);

// Start-up of the engine process before RVXCoreMain: writes to a closed pipe
// fail with an error instead of ending the engine (the package program that
// reads its output may be gone while an update is half done), and every
// descriptor the engine inherited beyond the standard three stays open in
// the engine but is not passed on to the commands it runs. The package
// program's single-instance guard arrives that way: the engine holds it to
// its end, while a daemon restarted by a command must not keep it. The heap
// is set to grow in large steps backed by huge pages where the system grants
// them on request, since a module's records for many devices are all alive
// at once.
void PrepareEngineProcess();

int CopyDebugLogs();
bool IsWinPE();
std::string GetSupportLogsPath();
bool ValidateAndCopy(std::string file, std::string folder);
