#pragma once

#include <string>

// The program's fixed texts, as it writes them.
inline const std::string messagePrompt = "Enter message (Enter \"!quit\" for quit)> ";
inline const std::string invalidImportance =
    "[ISaver::StringToImportanceMessage] Invalid importance value\n";
inline const std::string usage = "app <log_file_name> <base_importance>\n";

inline std::string importancePrompt(const std::string& base)
{
    return "Enter importance (default: " + base + ")> ";
}

// The notice after an invalid importance.
inline std::string defaulted(const std::string& base)
{
    return "Set The value has been set " + base + "\n";
}
