#pragma once

#include "src/loader/SaverLib.h"

#include <memory>
#include <string>

// Loads the plug-in in folder as the program loads it, as "./libsaver.so" from inside that
// folder, at the importance Middle, and puts the working directory back at once so that
// output files land where the caller expects.
std::unique_ptr<app::SaverLib> loadSaver(const char* folder, const std::string& destination);
