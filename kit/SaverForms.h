#pragma once

#include <string>

namespace kit {

// Which of the savers that come with the program takes an argument of this form, by its
// prefix: "syslog", "journal", "nats", "postgresql", "syslog or nats" (tls:// is both), "a
// saver" for an unknown SCHEME://, or empty for a text of no saver's form (a file name).
std::string saverOfForm(const std::string& argument);

// The refusal for an argument that another saver takes, said by the saver named thisSaver:
// which saver takes it and the link that picks it, from the folder savers install to. Empty
// when the argument is of no other saver's form. fileAlternative: how to say it is a file.
std::string otherSaversArgument(const std::string& argument, const std::string& thisSaver,
                                const std::string& saverFolder, const std::string& fileAlternative);

} // namespace kit
