/*
 * These tests pin how an ETblException turns a numeric code into a message. The code is looked up
 * in one table, which gives a slot in a second table of texts; the text then gets an optional
 * component prefix and the code as a suffix. The table shapes are checked first, then messages
 * built without arguments, then argument filling and its failures, and last a catch through the
 * base exception type.
 */
#include "storage/ETblError.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

using ember::ETblException;

TEST(ETblError, TablesHaveTheirFullSize) {
    int filled = 0;
    // The array may hold empty slots, so only entries with text are counted.
    for (std::string_view text : ember::ETblMessages) filled += text.empty() ? 0 : 1;
    EXPECT_EQ(filled, 116);
    EXPECT_EQ(ember::ETblMessages[0], "Unknown error");
    EXPECT_EQ(ember::ETblErrorCodes[0].Code, 0);
    EXPECT_EQ(ember::ETblErrorCodes[ember::ETblErrorCodeCount - 1].Code, 2162);
    // The three ranges run without gaps.
    int i = 0;
    // The index i carries on from one range to the next, so a code's place depends on the sizes
    // before it. The first range has 56 codes, which puts 1001 at index 56; the next has 94, which
    // puts 2000 at index 150.
    for (auto [first, last] : {std::pair{0, 55}, std::pair{1001, 1094}, std::pair{2000, 2162}}) {
        for (int code = first; code <= last; ++code, ++i) EXPECT_EQ(ember::ETblErrorCodes[i].Code, code);
    }
    // 56 + 94 + 163 makes 313 entries. Adding a code means changing its range here as well as the
    // table.
    EXPECT_EQ(i, ember::ETblErrorCodeCount);
}

TEST(ETblError, CreateComposesTextAndCode) {
    struct Case {
        std::int32_t code;
        const char* component;
        // Expected MessageIndex. It is 0, the slot of "Unknown error", both for a code with no
        // text and for a code that is not in the table.
        std::int32_t slot;
        const char* message;
    };
    const Case cases[] = {
        {0, "", 0, "Unknown error - Native error: 00000"},
        {1070, "", 92, "Cannot get expression value - Native error: 01070"},
        {1088, "Query1", 109,
         "Query1: Error creating cursor handle. Try to use ExecSQL instead of Open method - Native error: 01088"},
        {1094, "", 0, "Unknown error - Native error: 01094"},   // code without a text
        {2161, "Session1", 0, "Session1: Unknown error - Native error: 02161"},
        {999, "", 0, "Unknown error - Native error: 00999"},    // not in the table
        {123456, "", 0, "Unknown error - Native error: 123456"},  // wider than five digits
        {7, "", 7, "Table is not opened, table name = '%s'. - Native error: 00007"},  // placeholders kept
        {33, "", 84, "Field '%s' not found - Native error: 00033"},
        {34, "", 86, "Ambiguous field reference to '%s' - Native error: 00034"},
        {1071, "", 30, "Filter expression should be Boolean. Filter type = %d - Native error: 01071"},
        {2157, "", 188,
         "AutoInc uniqueness violation. Update or insert of duplicate AutoInc value (%d) failed  - Native error: 02157"},
        // The engine's own additions: a table name that is a path, a column
        // list that does not fit the values.
        {55, "", 33, "Invalid table name '%s'. A table name cannot hold a path - Native error: 00055"},
        {2162, "", 189,
         "Column list names %d columns, but %d values found at line %d, column %d - Native error: 02162"},
        {2153, "", 160,
         "Quoted password expected (for PASSWORD \"passwordData\"), but '%s' found at line %d, column %d"
         " - Native error: 02153"},
    };
    for (const Case& c : cases) {
        // Without an argument list the text is not formatted, so %s and %d must come through
        // unchanged.
        ETblException e(c.code, c.component);
        EXPECT_EQ(e.Message(), c.message) << c.code;
        EXPECT_EQ(e.NativeError, c.code);
        EXPECT_EQ(e.MessageIndex, c.slot) << c.code;
    }
}

TEST(ETblError, CreateFmtFillsArguments) {
    EXPECT_EQ(ETblException(2093, {"Boolean", "Date"}).Message(),
              "Can't convert data type from 'Boolean' to 'Date' - Native error: 02093");
    EXPECT_EQ(ETblException(4, {"tMedia", "DB", "MyMedia.edb", false}, "Table1").Message(),
              "Table1: Cannot open table 'tMedia'. DatabaseName = DB, DatabaseFileName = MyMedia.edb, "
              "InMemory = 0. - Native error: 00004");
    EXPECT_EQ(ETblException(1003, {"SELEC", 2, 15}).Message(),
              "SQL token expected, but 'SELEC' found at line 2, column 15 - Native error: 01003");
    // Codes without a text ignore their arguments.
    ETblException unknown(1094, {"ignored", 1});
    EXPECT_EQ(unknown.Message(), "Unknown error - Native error: 01094");
    // The arguments must not be formatted into the fallback text, and the slot falls back to 0 as
    // well.
    EXPECT_EQ(unknown.MessageIndex, 0);
}

TEST(ETblError, MismatchedArgumentsRaiseFormatError) {
    // The format error leaves the constructor itself, so no ETblException comes into being and a
    // handler for that type would not run.
    EXPECT_THROW(ETblException(7, {42}), rtl::EConvertError);        // %s given an integer
    EXPECT_THROW(ETblException(1003, {"x", 1}), rtl::EConvertError);  // one argument short
}

TEST(ETblError, CaughtAsRunTimeException) {
    try {
        throw ETblException(25);
    } catch (const rtl::Exception& e) {
        EXPECT_EQ(e.Message(), "Invalid type cast. - Native error: 00025");
        // The cast to a reference throws std::bad_cast if the caught object is not an
        // ETblException, so the line checks the dynamic type as well as the code.
        EXPECT_EQ(dynamic_cast<const ETblException&>(e).NativeError, 25);
    }
}

}  // namespace
