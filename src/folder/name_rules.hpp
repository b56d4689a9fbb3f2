#pragma once

// Which entry names a file system can store as they are. Windows refuses some
// characters, keeps device names for its devices and drops dots and blanks at
// the end of a name; POSIX stores every name but "." and "..".

#include <string>
#include <string_view>

enum class NameRules { Posix, Windows };

// Empty when every component of the cleaned entry target (components split by
// "/" and `separator`) can be stored under `rules`; otherwise why not, naming
// the rule and the component.
std::string unstorableNameReason(std::string_view cleaned, char separator, NameRules rules);
