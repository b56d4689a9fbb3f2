#pragma once

// Whether a name can be stored as it is under the rules of a file system (see
// NameRules, which the platform picks for the folder).

#include <string>
#include <string_view>

#include "platform/platform.hpp"

// Empty when every component of the cleaned entry target (components split by
// "/" and `separator`) can be stored under `rules`; otherwise why not, naming
// the rule and the component.
std::string unstorableNameReason(std::string_view cleaned, char separator, NameRules rules);
