#pragma once

#include <string>

// The lines said after the loader's own when the saver plug-in cannot be loaded because there
// is none: what went wrong, where, and what to do about it.
namespace saverHints {

// There is no plug-in at all, the usual mistake of a first run: where the program looked,
// and how to pick one of the savers installed under installedSavers.
std::string missingPlugin(const std::string& installedSavers);
// libraryPath is a link to nothing, typically to a saver that was never built: what the link
// names, and where that is.
std::string danglingLink(const std::string& libraryPath);

} // namespace saverHints
