#pragma once
// Format settings as a German user has them: "," for decimals, "." between
// date parts, day first. Tests pin these so they never follow the machine.

#include "platform/SysUtils.h"

namespace ember_test {

inline rtl::TFormatSettings GermanFormatSettings() {
    rtl::TFormatSettings fs;
    fs.DecimalSeparator = ',';
    fs.DateSeparator = '.';
    fs.TimeSeparator = ':';
    fs.ShortDateFormat = "dd/mm/yyyy";
    fs.LongTimeFormat = "hh:nn:ss";
    return fs;
}

}  // namespace ember_test
