#pragma once

#include "include/app/ISaver.h"

#include <string>
#include <type_traits>

// Defines a plug-in's two factories over one function of its own,
//     ISaver* build(const std::string& argument, ISaverNews* news)
// which gets the news channel where the program offers one (BuildSaverWithNews) and null
// where it does not (BuildSaver). The base importance is only the default the program applies
// to what is typed, so no saver of the kit has a use for it.
#define APP_SAVER_FACTORIES(build)                                                                 \
    SAVER_FACTORY ISaver* BuildSaver(const std::string& logFileName,                               \
                                     ISaver::ImportanceMessage /*baseImportance*/)                 \
    {                                                                                              \
        return build(logFileName, nullptr);                                                        \
    }                                                                                              \
    SAVER_FACTORY ISaver* BuildSaverWithNews(const std::string& logFileName,                       \
                                             ISaver::ImportanceMessage /*baseImportance*/,         \
                                             ISaverNews& news)                                     \
    {                                                                                              \
        return build(logFileName, &news);                                                          \
    }                                                                                              \
    static_assert(std::is_same_v<decltype(&BuildSaver), BuildSaverFunction>,                       \
                  "BuildSaver must match the signature the program calls");                        \
    static_assert(std::is_same_v<decltype(&BuildSaverWithNews), BuildSaverWithNewsFunction>,       \
                  "BuildSaverWithNews must match the signature the program calls")
