// Entry of the engine and its debug-log helpers.
#pragma once

#include <string>

int RVXCoreMain(int argc, char **argv);

int CopyDebugLogs();
bool IsWinPE();
std::string GetSupportLogsPath();
bool ValidateAndCopy(std::string file, std::string folder);
