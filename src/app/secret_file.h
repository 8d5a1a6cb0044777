// Secrets kept in files, so that they never appear on the command line: the
// database password (--dbpassword-file) and the scripting key (--key-file).
//
// ReadSecretFile returns the file's first line without its line end ("\n" or
// "\r\n"). The file is refused, before anything is read from it, when it is
// not a regular file or when its group or others have any access to it: a
// secret readable by other users is a secret already told. Error texts name
// the file and its mode, never its content; every failure is of kind
// kConfiguration (a restart does not mend a file the operator must fix).
//
// No state; any thread.
#pragma once

#include <string>

#include "core/result.h"

namespace voltarine::app {

[[nodiscard]] Result<std::string> ReadSecretFile(const std::string& path);

}  // namespace voltarine::app
