/*
 * Checks the parameter list and the single parameter: lookup, copying, conversion between kinds
 * and parsing of SQL text. ParseSQL replaces each :name outside strings, brackets and comments
 * with a question mark and, if its flag is true, adds the name to the list. Lookup ignores case
 * and returns the first match. Parsing follows the same rule, so a name already present is not
 * added twice and keeps its value.
 */
#include "platform/DBParams.h"

#include "platform/Classes.h"
#include "platform/DateUtils.h"
#include "platform/Exceptions.h"
#include "support/ErrorCode.h"
#include "support/GermanSettings.h"

#include <gtest/gtest.h>

namespace {

using ember_test::MessageOf;

// Joins the names in list order, such as "a,B", so that one comparison covers count, order and
// spelling; an empty list gives an empty text.
std::string Names(const rtl::TParams& params) {
    std::string s;
    for (int i = 0; i < params.Count(); ++i) s += (i > 0 ? "," : "") + params[i].Name();
    return s;
}

TEST(Params, AreOrderedAndFoundWithoutRegardToCase) {
    rtl::TParams params;
    params.CreateParam(rtl::ftInteger, "Alpha");
    params.CreateParam(rtl::ftString, "beta");
    params.CreateParam(rtl::ftString, "ALPHA");  // a second of the same name is never found
    EXPECT_EQ(Names(params), "Alpha,beta,ALPHA");
    EXPECT_EQ(params.FindParam("alpha"), &params[0]);
    EXPECT_EQ(params.FindParam("ALPHA"), &params[0]);  // not the later one written so
    EXPECT_EQ(params.FindParam("BETA"), &params[1]);
    EXPECT_EQ(params.FindParam("gamma"), nullptr);
    EXPECT_EQ(MessageOf([&] { params.ParamByName("gamma"); }), "Parameter 'gamma' not found");
    EXPECT_THROW(params.Items(3), rtl::EListError);
    params.Delete(0);
    // With "Alpha" gone the list is beta, ALPHA, so the second one of that name is now the first
    // match.
    EXPECT_EQ(params.FindParam("alpha"), &params[1]);
}

TEST(Params, AssignValuesCopiesSameNamedValuesOnly) {
    rtl::TParams target;
    target.CreateParam(rtl::ftUnknown, "a");
    target.CreateParam(rtl::ftUnknown, "b").SetAsString("kept");
    rtl::TParams source;
    source.CreateParam(rtl::ftUnknown, "A").SetAsInteger(5);
    source.CreateParam(rtl::ftUnknown, "c").SetAsString("ignored");
    // Values go over by name: A gives its 5 to a, b has no counterpart and keeps its text, and c
    // is not added.
    target.AssignValues(source);
    EXPECT_EQ(Names(target), "a,b");
    // The type comes along with the value, replacing ftUnknown.
    EXPECT_EQ(target[0].DataType(), rtl::ftInteger);
    EXPECT_EQ(target[0].AsInteger(), 5);
    EXPECT_TRUE(target[0].Bound());
    EXPECT_EQ(target[1].AsString(), "kept");

    rtl::TParams copy;
    // Assign, unlike AssignValues, takes over the list itself with its names.
    copy.Assign(source);
    EXPECT_EQ(Names(copy), "A,c");
    EXPECT_EQ(copy[1].AsString(), "ignored");
}

TEST(Params, ValuesConvertBetweenKinds) {
    // Passed explicitly so that the decimal comma and the day-first date do not depend on the
    // machine's settings.
    const rtl::TFormatSettings fs = ember_test::GermanFormatSettings();
    rtl::TParam p("p", rtl::ftUnknown);
    EXPECT_TRUE(p.IsNull());
    EXPECT_FALSE(p.Bound());
    // A null value converts to an empty text and to 0 without raising an error.
    EXPECT_EQ(p.AsString(fs), "");
    EXPECT_EQ(p.AsInteger(), 0);
    p.SetAsFloat(2.5);
    EXPECT_EQ(p.AsString(fs), "2,5");
    // Truncation and rounding to even both turn 2.5 into 2, so this value does not tell them
    // apart.
    EXPECT_EQ(p.AsLargeInt(), 2);
    p.SetAsBoolean(true);
    EXPECT_EQ(p.AsString(fs), "True");
    p.SetAsDate(rtl::EncodeDate(2005, 3, 7));
    EXPECT_EQ(p.AsString(fs), "07.03.2005");
    p.SetAsLargeInt(5000000000LL);
    // Five billion is above the 32-bit limit of 2147483647 and must raise an error, not wrap
    // round.
    EXPECT_THROW(p.AsInteger(), rtl::EConvertError);
    p.SetAsString("12");
    EXPECT_EQ(p.AsInteger(), 12);
    EXPECT_EQ(p.AsWideString(), u"12");
    p.SetAsString("x");
    EXPECT_THROW(p.AsInteger(), rtl::EConvertError);
    EXPECT_THROW(p.AsBoolean(), rtl::EConvertError);
    p.SetAsFloat(1e300);
    // 1e300 lies far beyond the 64-bit range of about 9.2e18.
    EXPECT_THROW(p.AsLargeInt(), rtl::EConvertError);
    p.Clear();
    EXPECT_TRUE(p.IsNull());
    // Clear removes the value but keeps the type given by the last setter.
    EXPECT_EQ(p.DataType(), rtl::ftFloat);
}

// A text handed over whole, as a view or as a literal gives the same type and
// value; the one handed over is taken, not copied.
TEST(Params, TextSettersGiveTheSameValueHoweverTheTextComes) {
    using P = rtl::TParam;
    // One row for each text type, with its three ways of setting. The second takes a non-const
    // reference because it moves the text out of the caller's string.
    struct Case {
        rtl::TFieldType type;
        void (*view)(P&, const std::string&);
        void (*taken)(P&, std::string&);
        void (*literal)(P&);
    } cases[] = {
        {rtl::ftString, [](P& p, const std::string& s) { p.SetAsString(std::string_view(s)); },
         [](P& p, std::string& s) { p.SetAsString(std::move(s)); }, [](P& p) { p.SetAsString("q"); }},
        {rtl::ftMemo, [](P& p, const std::string& s) { p.SetAsMemo(std::string_view(s)); },
         [](P& p, std::string& s) { p.SetAsMemo(std::move(s)); }, [](P& p) { p.SetAsMemo("q"); }},
        {rtl::ftBlob, [](P& p, const std::string& s) { p.SetAsBlob(std::string_view(s)); },
         [](P& p, std::string& s) { p.SetAsBlob(std::move(s)); }, [](P& p) { p.SetAsBlob("q"); }},
    };
    // Long enough to need a heap block, which a move can hand over; a short text may sit inside
    // the string object, where there is no block to pass on.
    const std::string text(70000, 'q');
    for (const Case& c : cases) {
        // All three start as ftInteger, so the type check proves that the setter changed it.
        P viewed("p", rtl::ftInteger), taken("p", rtl::ftInteger), literal("p", rtl::ftInteger);
        c.view(viewed, text);
        std::string given = text;
        c.taken(taken, given);
        EXPECT_TRUE(given.empty());  // its block went to the parameter
        c.literal(literal);
        for (const P* p : {&viewed, &taken, &literal}) {
            EXPECT_EQ(p->DataType(), c.type);
            EXPECT_TRUE(p->Bound());
            EXPECT_EQ(p->AsString(), p == &literal ? std::string("q") : text);
        }
    }
}

TEST(Params, ParseSQLFindsReferencesOutsideStringsAndComments) {
    const struct {
        const char* sql;
        const char* names;
        const char* text;
    } cases[] = {
        {"select * from t where a = :a and b=:B", "a,B", "select * from t where a = ? and b=?"},
        {"a = ':x' and b = \":y\" and [:z] = 1", "", "a = ':x' and b = \":y\" and [:z] = 1"},
        {"a = 'it''s :x' and b = :b", "b", "a = 'it''s :x' and b = ?"},
        {"-- :x\n/* :y */ :z", "z", "-- :x\n/* :y */ ?"},
        {"x=:p+1 or y=:P;z in (:q,:p)", "p,q", "x=?+1 or y=?;z in (?,?)"},
        {"a::b :", "b", "a?? ?"},
        {"name:u.v", "u", "name?.v"},
        {"'unterminated :x", "", "'unterminated :x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        rtl::TParams params;
        EXPECT_EQ(params.ParseSQL(c.sql, true), c.text);
        EXPECT_EQ(Names(params), c.names);
        rtl::TParams none;
        // With the flag false the list stays untouched.
        none.ParseSQL(c.sql, false);
        EXPECT_EQ(none.Count(), 0);
    }
    // Names already in the list are not added again.
    rtl::TParams params;
    params.CreateParam(rtl::ftInteger, "A").SetAsInteger(1);
    // :a matches the existing "A", which keeps its spelling and its value 1; only b is appended.
    params.ParseSQL("x = :a and y = :b", true);
    EXPECT_EQ(Names(params), "A,b");
    EXPECT_EQ(params[0].AsInteger(), 1);
}

}  // namespace
