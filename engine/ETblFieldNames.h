#pragma once
// Field lists as the engine's callers write them: names separated by ";" or
// ",", blanks around each name ignored.

#include "platform/Classes.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ember {

// The names of a field list in order. A run of adjacent separators ends one
// name; text between separators (blanks too) is a name, possibly empty; a
// trailing separator adds nothing. Trimming drops leading and trailing
// characters up to and including the blank.
std::vector<std::string> emSplitFieldNameList(std::string_view text);

// (emSplitFieldNames, which appends them to a string list, is the registry's
// routine in EmberTable.h and uses this one.)

}  // namespace ember
