#pragma once

#include <string>

namespace kit {

// Which of the savers that come with the program takes an argument of this form, by its
// prefix: "syslog", "journal", "nats", "postgresql", "syslog or nats" (tls:// is both), "a
// saver" for an unknown SCHEME://, or empty for a text of no saver's form (a file name).
// libpq's keyword form ("host=db dbname=logs") is the postgresql saver's.
std::string saverOfForm(const std::string& argument);

// The refusal for an argument that another saver takes, said by the saver named thisSaver:
// which saver takes it and the link that picks it, from the folder savers install to. Empty
// when the argument is of no other saver's form. fileAlternative: how to say it is a file.
std::string otherSaversArgument(const std::string& argument, const std::string& thisSaver,
                                const std::string& saverFolder, const std::string& fileAlternative);

// For a network saver at the point where its parse finds none of its forms: throws
// std::runtime_error with otherSaversArgument's line when another saver takes the argument.
// An unknown SCHEME:// is left to the saver's own list of its forms, which helps more there.
void refuseOtherSaversArgument(const std::string& argument, const std::string& thisSaver,
                               const std::string& saverFolder);

} // namespace kit
