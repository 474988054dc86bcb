#pragma once
// The engine's numbered error. A native error code selects a text from the
// message table; the exception's message is that text (formatted with the
// raiser's arguments), headed by the raising component's name when it has
// one, and always ending with " - Native error: " and the code in five digits.

#include "platform/Exceptions.h"
#include "platform/Format.h"

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace ember {

// One entry of the code table: a native error code and the message slot of
// its text (0, "Unknown error", for codes that have no text).
struct TETblErrorCode {
    std::int32_t Code;
    std::int32_t MessageIndex;
};

inline constexpr int ETblMessageCount = 193;
inline constexpr int ETblErrorCodeCount = 313;

// The message texts, slots 0 to 192; unused slots are empty.
extern const std::string_view ETblMessages[ETblMessageCount];
// Every native error code with its message slot, in ascending code order.
extern const TETblErrorCode ETblErrorCodes[ETblErrorCodeCount];

// The message slot of a code: the first pair of the code table with that
// code, or 0 when the code is not in the table.
std::int32_t ETblMessageIndex(std::int32_t nativeError);

class ETblException : public rtl::Exception {
public:
    // For a code whose text has no placeholders; placeholders in the text
    // stay as they stand. componentName is the raising component's Name
    // (empty for none).
    explicit ETblException(std::int32_t nativeError, std::string_view componentName = {});
    // For a code whose text has placeholders, filled from args in order.
    // Arguments that do not fit the text raise rtl::EConvertError instead.
    ETblException(std::int32_t nativeError, std::initializer_list<rtl::TVarRec> args,
                  std::string_view componentName = {});

    std::int32_t MessageIndex;
    std::int32_t NativeError;
};

}  // namespace ember
