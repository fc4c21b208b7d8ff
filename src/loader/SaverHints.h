#pragma once

#include <string>

// The lines said after the loader's own when the saver plug-in cannot be loaded: what went
// wrong, where, and what to do about it.
namespace app::saverHints {

// There is no plug-in at all, the usual mistake of a first run: where the program looked,
// and how to pick one of the savers installed under installedSavers.
std::string missingPlugin(const std::string& installedSavers);
// libraryPath is a link to nothing, typically to a saver that was never built: what the link
// names, and where that is.
std::string danglingLink(const std::string& libraryPath);
// libraryPath is there but the loader refused it (loaderText): a damaged or foreign file, or a
// plug-in that needs a library that is not installed.
std::string unloadablePlugin(const std::string& libraryPath, const std::string& loaderText,
                             const std::string& installedSavers);
// libraryPath is a shared library without the factory: no saver plug-in at all.
std::string noFactory(const std::string& libraryPath, const std::string& installedSavers);

} // namespace app::saverHints
