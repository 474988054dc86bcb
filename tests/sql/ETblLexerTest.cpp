/*
 * Runs SQL text through TEmberLexer and checks the tokens, statements, positions and errors that
 * come out, then steps TEmberParser over such tokens. The lexer splits the script in its
 * constructor, so lexical errors are caught around the construction, and the tokens can be read at
 * once through Commands or, after NextCommand, through a cursor. Parsers built on one lexer share
 * that cursor: each keeps its own copy in Token, while a step by one moves the place for the
 * others. For comparison, a lexer's content is turned into one string in which a token reads as
 * kind'text'@line:column.
 */
#include "sql/ETblLexer.h"

#include "platform/DateUtils.h"
#include "platform/DBParams.h"
#include "platform/Exceptions.h"
#include "support/ErrorCode.h"
#include "support/GermanSettings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <string>

namespace {

using namespace ember;
using ember_test::ErrorCode;

// Indexed by the numeric value of the kind, so the names must stand in the order of the TTokenType
// values, with tktDot last. A value beyond tktDot gives "?" instead of a read past the table.
const char* KindName(TTokenType kind) {
    static const char* const names[] = {"none", "str", "quo", "brk", "int", "flt",
                                        "rw",   "par", "(",   ")",   ",",   "."};
    return kind <= tktDot ? names[kind] : "?";
}

std::string DumpToken(const TToken& t) {
    std::string s = std::string(KindName(t.Kind)) + "'" + t.Text + "'";
    if (t.Kind == tktReservedWord) s += "#" + std::to_string(t.ReservedWord);
    return s + "@" + std::to_string(t.Line) + ":" + std::to_string(t.Column);
}

// Every statement's tokens, statements separated by " ; ".
std::string Dump(const TEmberLexer& lexer) {
    std::string out;
    for (int c = 0; c < lexer.CommandCount(); ++c) {
        if (c > 0) out += " ; ";
        const TSQLCommand& cmd = lexer.Commands(c);
        for (int i = 0; i < cmd.Count(); ++i) out += (i > 0 ? " " : "") + DumpToken(cmd.Tokens[i]);
    }
    return out;
}

// With params left null the references stay in the result as par tokens; with a list given, the
// lexer puts the values in their place.
std::string Lex(const std::string& sql, const rtl::TParams* params = nullptr,
                const rtl::TFormatSettings& fs = rtl::TFormatSettings()) {
    TEmberLexer lexer(sql, params, fs);
    return Dump(lexer);
}

// The scripts serve two tests, the token dump here and the comparison with TParams::ParseSQL
// further down, so a new entry has to hold for both.
struct LexCase {
    const char* sql;
    const char* tokens;
};

// Positions count from 1 and name the first character of the token as written: the opening quote,
// the bracket or the colon. 'It''s' fills columns 1 to 7, so the bracket after the blank is at
// 1:9, while the stored text has no delimiters and the doubled quote as one. A tab is one column
// and a CR LF pair one line end, which puts b of the "\r\n\tb" script at 2:2. Reserved words keep
// the case they were written in.
const LexCase kScripts[] = {
    // A line comment ends the word before it.
    {"SELECT a--note\nFROM t", "rw'SELECT'#179@1:1 str'a'@1:8 rw'FROM'#90@2:1 str't'@2:6"},
    {"/* one\ntwo */ x /* never closed", "str'x'@2:8"},
    {"a/**/b", "str'a'@1:1 str'b'@1:6"},
    {"'It''s' [My Field] \"say \"\"hi\"\"\" [a]]b]",
     "quo'It's'@1:1 brk'My Field'@1:9 quo'say \"hi\"'@1:20 brk'a]b'@1:33"},
    {"'a\nb' c", "quo'a\nb'@1:1 str'c'@2:4"},
    {"1.5e-3 1-3 .5 2E+4 3e5-1", "flt'1.5e-3'@1:1 int'1'@1:8 str'-'@1:9 int'3'@1:10 flt'.5'@1:12 "
                                 "flt'2E+4'@1:15 flt'3e5'@1:20 str'-'@1:23 int'1'@1:24"},
    {"a<>b a||b t.* x<=y x>=y x<y", "str'a'@1:1 str'<>'@1:2 str'b'@1:4 str'a'@1:6 str'||'@1:7 str'b'@1:9 "
                                    "str't'@1:11 .'.'@1:12 str'*'@1:13 str'x'@1:15 str'<='@1:16 "
                                    "str'y'@1:18 str'x'@1:20 str'>='@1:21 str'y'@1:23 str'x'@1:25 "
                                    "str'<'@1:26 str'y'@1:27"},
    {"a+b-c*d/e=f", "str'a'@1:1 str'+'@1:2 str'b'@1:3 str'-'@1:4 str'c'@1:5 str'*'@1:6 str'd'@1:7 "
                    "str'/'@1:8 str'e'@1:9 str'='@1:10 str'f'@1:11"},
    {"\"select\" absolute Absolute END", "quo'select'@1:1 rw'absolute'#0@1:10 rw'Absolute'#0@1:19 rw'END'#73@1:28"},
    {"f(x, y) t.5", "str'f'@1:1 ('('@1:2 str'x'@1:3 ,','@1:4 str'y'@1:6 )')'@1:7 str't'@1:9 flt'.5'@1:10"},
    {"a\r\n\tb", "str'a'@1:1 str'b'@2:2"},
    // Parameters are found outside strings, names and comments only.
    {"x=:p and y=':q' and [:r] -- :s\n/* :t */ name:u", "str'x'@1:1 str'='@1:2 par'p'@1:3 rw'and'#6@1:6 "
                                                      "str'y'@1:10 str'='@1:11 quo':q'@1:12 rw'and'#6@1:17 "
                                                      "brk':r'@1:21 str'name'@2:10 par'u'@2:14"},
    {":: :", "par''@1:1 par''@1:2 par''@1:4"},
    // Statements: empty ones do not exist.
    {"SELECT 1; ; SELECT 2;", "rw'SELECT'#179@1:1 int'1'@1:8 ; rw'SELECT'#179@1:13 int'2'@1:20"},
    {" ; -- only a comment\n;", ""},
    {"a;b", "str'a'@1:1 ; str'b'@1:3"},
    // Names and digits taken in runs end where a single character would.
    {"my_tab1.col_2+12345e+6-7 abc$d'e", "str'my_tab1'@1:1 .'.'@1:8 str'col_2'@1:9 str'+'@1:14 "
                                         "flt'12345e+6'@1:15 str'-'@1:23 int'7'@1:24 str'abc$d'e'@1:26"},
    {"ab\n  cd_ef9 x,12;:p9_q", "str'ab'@1:1 str'cd_ef9'@2:3 str'x'@2:10 ,','@2:11 int'12'@2:12 ; par'p9_q'@2:15"},
};

TEST(Lexer, SplitsScriptsIntoTokensWithPositions) {
    for (const LexCase& c : kScripts) {
        SCOPED_TRACE(c.sql);
        EXPECT_EQ(Lex(c.sql), c.tokens);
    }
}

// The position in the message is where the trouble begins: the open parenthesis, the opening
// quote, or the first letter inside a number. In "SELECT 12abc" the digits take columns 8 and 9,
// so the 'a' is reported at column 10.
TEST(Lexer, RaisesLexicalErrorsWithLineAndColumn) {
    const struct {
        const char* sql;
        int code;
        const char* message;
    } cases[] = {
        {"SELECT (a FROM t", 1, "Missing right parenthesis at line 1, column 8"},
        {"SELECT a) FROM t", 2, "Unexpected symbol ')' found at line 1, column 9"},
        {"SELECT 'abc", 3, "Unterminated string at line 1, column 8"},
        {"SELECT\n  [abc", 3, "Unterminated string at line 2, column 3"},
        {"SELECT 12abc", 44, "Invalid numeric symbol 'a' at line 1, column 10"},
        {"SELECT 1\n 2x", 44, "Invalid numeric symbol 'x' at line 2, column 3"},
        // The first statement is checked at its own ";".
        {"SELECT (1;\nSELECT 2)", 1, "Missing right parenthesis at line 1, column 8"},
        // Parentheses win over a string left open.
        {"f( 'x", 1, "Missing right parenthesis at line 1, column 2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        std::string message;
        EXPECT_EQ(ErrorCode([&] { TEmberLexer lexer(c.sql, nullptr); }, &message), c.code);
        // A search by rfind from position 0 can match at the very start only, so this asks whether
        // the message begins with the expected words and leaves the rest of its text open.
        EXPECT_EQ(message.rfind(c.message, 0), 0u) << message;
    }
}

// A reserved word's number is its index in ETblReservedWords. The loop lexes each word as a script
// of its own and expects that index back on the token.
TEST(Lexer, EveryReservedWordIsFoundByItsNumber) {
    for (int n = 0; n < ReservedWordCount; ++n) {
        const std::string word(ETblReservedWords[n]);
        if (word == "END-EXEC") continue;  // "-" always splits a word
        SCOPED_TRACE(word);
        TEmberLexer lexer(word, nullptr);
        ASSERT_TRUE(lexer.NextCommand());
        TToken t;
        ASSERT_TRUE(lexer.GetCurrentToken(t));
        EXPECT_TRUE(TEmberLexer::IsReservedWord(t, static_cast<std::uint8_t>(n)));
        // Asked with rwNone, the check accepts a reserved word whatever its number.
        EXPECT_TRUE(TEmberLexer::IsReservedWord(t, rwNone));
    }
    EXPECT_EQ(FindReservedWord("select"), rwSELECT);
    // The loop above compares the list with itself and would still pass if the words were
    // renumbered. The fixed numbers 28 and 247 fail as soon as an entry is put in or taken out
    // ahead of them.
    EXPECT_EQ(FindReservedWord("CHAR_LENGTH"), 28);
    EXPECT_EQ(FindReservedWord("NOAUTOINDEXES"), 247);
    EXPECT_EQ(FindReservedWord("selec"), rwNone);
    // Against a plain search of the list (lowest number, ASCII case
    // ignored): every word in lower case, one letter short or long, and
    // words no reserved word can be.
    const auto plain = [](std::string_view w) {
        // Counting upwards gives the lowest number should a word be listed twice. The cast is
        // needed because a lambda with a deduced result must return the same type from both
        // places.
        for (int n = 0; n < ReservedWordCount; ++n)
            if (rtl::SameText(ETblReservedWords[n], w)) return static_cast<std::uint8_t>(n);
        return rwNone;
    };
    std::vector<std::string> probes{"", "_SELECT", "1AND", "[SELECT]", "SELECT ", std::string(40, 'A'), "é"};
    for (const std::string_view w : ETblReservedWords) {
        std::string lower(w);
        // The step through unsigned char is required: std::tolower is undefined for negative
        // values, which a plain char may hold.
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        probes.push_back(lower);
        probes.push_back(std::string(w) + "S");
        // Relies on the list having no empty word, since substr(1) throws on an empty string. A
        // word with a letter added or dropped may itself be reserved, so the expected answer comes
        // from the plain search and is not fixed at rwNone.
        probes.push_back(std::string(w.substr(0, w.size() - 1)));
        probes.push_back(std::string(w.substr(1)));
    }
    for (const std::string& w : probes) EXPECT_EQ(FindReservedWord(w), plain(w)) << w;
}

// The four tokens of the first statement have positions 0 to 3. Peeking leaves the position alone,
// while GetNextToken moves it even when it fails: from 3, two failing calls leave it at 4 and then
// at 5. Code that steps past the end must therefore set the position back itself.
TEST(Lexer, CursorWalksTheCurrentStatement) {
    TEmberLexer lexer("SELECT a FROM t; DELETE", nullptr);
    TToken t;
    EXPECT_FALSE(lexer.GetCurrentToken(t));  // no statement yet
    ASSERT_TRUE(lexer.NextCommand());
    ASSERT_TRUE(lexer.GetCurrentToken(t));
    EXPECT_EQ(t.Text, "SELECT");
    ASSERT_TRUE(lexer.PeekNextToken(t));
    EXPECT_EQ(t.Text, "a");
    EXPECT_EQ(lexer.GetPosition(), 0);
    ASSERT_TRUE(lexer.GetNextToken(t));
    EXPECT_EQ(t.Text, "a");
    EXPECT_EQ(lexer.GetPosition(), 1);
    ASSERT_TRUE(lexer.SetPosition(3, t));
    EXPECT_EQ(t.Text, "t");
    // Past the end the kind is none and the rest of the token stays.
    EXPECT_FALSE(lexer.GetNextToken(t));
    EXPECT_EQ(t.Kind, tktNone);
    EXPECT_EQ(t.Text, "t");
    EXPECT_EQ(t.Column, 15);
    EXPECT_EQ(lexer.GetPosition(), 4);
    EXPECT_FALSE(lexer.GetNextToken(t));
    EXPECT_EQ(lexer.GetPosition(), 5);
    // A negative position is refused, and the valid call after it brings the cursor back to the
    // first token.
    EXPECT_FALSE(lexer.SetPosition(-1, t));
    ASSERT_TRUE(lexer.SetPosition(0, t));
    EXPECT_TRUE(TEmberLexer::IsReservedWord(t, rwSELECT));
    EXPECT_FALSE(TEmberLexer::IsReservedWord(t, rwDELETE));

    // The next statement starts at its own first token. DELETE is the only token there, so the
    // peek finds nothing although the current token is good.
    ASSERT_TRUE(lexer.NextCommand());
    EXPECT_EQ(lexer.GetPosition(), 0);
    ASSERT_TRUE(lexer.GetCurrentToken(t));
    EXPECT_TRUE(TEmberLexer::IsReservedWord(t, rwDELETE));
    EXPECT_FALSE(lexer.PeekNextToken(t));
    EXPECT_FALSE(lexer.NextCommand());
    // Asking again after the last statement goes on failing, and from then on there is no current
    // token, not even the DELETE that was current before.
    EXPECT_FALSE(lexer.NextCommand());
    EXPECT_FALSE(lexer.GetCurrentToken(t));
}

TEST(Lexer, StatementTokensCanBeRewritten) {
    TEmberLexer lexer("DELETE FROM t", nullptr);
    ASSERT_TRUE(lexer.NextCommand());
    // Taken by reference, so the changes below reach the lexer's own statement and show both in
    // its cursor calls and in the dump.
    TSQLCommand& cmd = lexer.CurrentCommand();
    TToken select;
    select.Kind = tktReservedWord;
    select.ReservedWord = rwSELECT;
    select.Text = "SELECT";
    // The new token goes in front, so the old DELETE becomes index 1 and is turned into the "*"
    // there. The edited token keeps its place 1:1, while the inserted one was never given a
    // position and dumps as @0:0.
    cmd.Tokens.insert(cmd.Tokens.begin(), select);
    cmd.Tokens[1].Kind = tktNone;
    cmd.Tokens[1].Text = "*";
    // The cursor is an index into Tokens, so 0 now means the inserted SELECT.
    cmd.Cursor = 0;
    TToken t;
    ASSERT_TRUE(lexer.GetCurrentToken(t));
    EXPECT_EQ(t.Text, "SELECT");
    EXPECT_EQ(Dump(lexer), "rw'SELECT'#179@0:0 none'*'@1:1 rw'FROM'#90@1:8 str't'@1:13");
}

// The settings shape dates and times only: the float comes out as 1.5 with a dot, as SQL needs,
// while the date reads 07.03.2005. A negative number is one int or flt token with its sign, unlike
// a minus typed in a script, which is a token of its own. The position is that of the colon,
// column 3 of "x=:VALUE".
TEST(Lexer, ParametersBecomeTokensOfTheirValuesKind) {
    const rtl::TFormatSettings fs = ember_test::GermanFormatSettings();
    const struct {
        const char* name;
        void (*set)(rtl::TParam&);
        const char* token;
    } cases[] = {
        {"integer", [](rtl::TParam& p) { p.SetAsInteger(7); }, "int'7'@1:3"},
        {"largeint", [](rtl::TParam& p) { p.SetAsLargeInt(-5000000000LL); }, "int'-5000000000'@1:3"},
        {"word", [](rtl::TParam& p) { p.SetAsWord(65535); }, "int'65535'@1:3"},
        {"float uses a dot", [](rtl::TParam& p) { p.SetAsFloat(1.5); }, "flt'1.5'@1:3"},
        {"currency", [](rtl::TParam& p) { p.SetAsCurrency(-2.25); }, "flt'-2.25'@1:3"},
        {"true", [](rtl::TParam& p) { p.SetAsBoolean(true); }, "rw'TRUE'#208@1:3"},
        {"false", [](rtl::TParam& p) { p.SetAsBoolean(false); }, "rw'FALSE'#83@1:3"},
        {"string is never a keyword", [](rtl::TParam& p) { p.SetAsString("select"); }, "quo'select'@1:3"},
        {"string keeps quotes and semicolons",
         [](rtl::TParam& p) { p.SetAsString("O'Brien'; DROP TABLE t --"); },
         "quo'O'Brien'; DROP TABLE t --'@1:3"},
        {"memo is text", [](rtl::TParam& p) { p.SetAsMemo("long text"); }, "quo'long text'@1:3"},
        {"fixed char", [](rtl::TParam& p) { p.SetAsFixedChar("ab"); }, "quo'ab'@1:3"},
        {"date in the user's form", [](rtl::TParam& p) { p.SetAsDate(rtl::EncodeDate(2005, 3, 7)); },
         "quo'07.03.2005'@1:3"},
        {"time", [](rtl::TParam& p) { p.SetAsTime(rtl::EncodeTime(13, 5, 0, 0)); }, "quo'13:05:00'@1:3"},
        {"datetime",
         [](rtl::TParam& p) { p.SetAsDateTime(rtl::EncodeDate(2005, 3, 7) + rtl::EncodeTime(13, 5, 0, 0)); },
         "quo'07.03.2005 13:05:00'@1:3"},
        // A parameter without a value is NULL, whatever its type.
        {"null float", [](rtl::TParam& p) { p.SetDataType(rtl::ftFloat); }, "rw'NULL'#141@1:3"},
        {"null date", [](rtl::TParam& p) { p.SetDataType(rtl::ftDate); }, "rw'NULL'#141@1:3"},
        {"cleared memo", [](rtl::TParam& p) { p.SetAsMemo("x"); p.Clear(); }, "rw'NULL'#141@1:3"},
        {"untyped", [](rtl::TParam&) {}, "rw'NULL'#141@1:3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rtl::TParams params;
        // A parameter ahead of the wanted one shows that the value is looked up by name and not by
        // place. The name is found without regard to case, as "Value" answers to :VALUE.
        params.CreateParam(rtl::ftUnknown, "other");
        c.set(params.CreateParam(rtl::ftUnknown, "Value"));
        TEmberLexer lexer("x=:VALUE", &params, fs);
        // One statement of three tokens must come out even when the value holds quotes, a
        // semicolon and a comment mark: the text of a value is not lexed again.
        ASSERT_EQ(lexer.CommandCount(), 1);
        const TSQLCommand& cmd = lexer.Commands(0);
        ASSERT_EQ(cmd.Count(), 3);
        EXPECT_EQ(DumpToken(cmd.Tokens[2]), c.token);
    }
}

// The token holds the wide value in WideText beside the narrow Text. Of the narrow form only the
// two ASCII letters are compared, which leaves the form of the third character open.
TEST(Lexer, WideStringParameterCarriesItsWideValue) {
    rtl::TParams params;
    params.CreateParam(rtl::ftUnknown, "w").SetAsWideString(u"ab\u00e9");
    TEmberLexer lexer(":w", &params);
    ASSERT_TRUE(lexer.NextCommand());
    TToken t;
    ASSERT_TRUE(lexer.GetCurrentToken(t));
    EXPECT_EQ(t.Kind, tktQuotedString);
    EXPECT_EQ(t.WideText, u"ab\u00e9");
    EXPECT_EQ(t.Text.substr(0, 2), "ab");
}

// Some values have no form in SQL text: a blob, and a float that is infinite. The length given to
// std::string is needed because the bytes start with a zero, which would otherwise end the string
// at once.
TEST(Lexer, RefusesParametersWithoutAnSQLValue) {
    const struct {
        void (*set)(rtl::TParam&);
        const char* message;
    } cases[] = {
        {[](rtl::TParam& p) { p.SetAsBlob(std::string("\0\1", 2)); },
         "Parameter 'p' of type BLOB has no SQL value at line 1, column 5"},
        {[](rtl::TParam& p) { p.SetAsFloat(1.0 / 0.0 * 1e308 * 1e308); },
         "Parameter 'p' of type Float has no SQL value at line 1, column 5"},
    };
    for (const auto& c : cases) {
        rtl::TParams params;
        c.set(params.CreateParam(rtl::ftUnknown, "p"));
        try {
            // The error must come out of the constructor. If it returns, the line below records
            // the failure; an exception of another type is not caught here and fails the test as
            // well.
            TEmberLexer lexer("x = :p", &params);
            ADD_FAILURE() << "no error";
        } catch (const rtl::EDatabaseError& e) {
            // The whole message is compared here, not just its beginning, so nothing may follow
            // the position.
            EXPECT_EQ(e.Message(), c.message);
        }
    }
}

// The parameter list finds exactly the references that the lexer leaves as
// parameters.
TEST(Lexer, ParseSQLFindsTheParametersTheLexerFinds) {
    // Names are gathered in sets, so neither order nor repeats count. The script with x=:p gives p
    // and u on both sides, since :q, :r, :s and :t stand in a string, a name and comments.
    for (const LexCase& c : kScripts) {
        SCOPED_TRACE(c.sql);
        rtl::TParams params;
        params.ParseSQL(c.sql, true);
        std::set<std::string> fromParams;
        for (int i = 0; i < params.Count(); ++i) fromParams.insert(params[i].Name());
        // Without a parameter list the lexer leaves the references as tktParam tokens. Nameless
        // ones, as in ":: :", are left out on this side, so the parameter list must not hold them
        // either.
        TEmberLexer lexer(c.sql, nullptr);
        std::set<std::string> fromLexer;
        for (int s = 0; s < lexer.CommandCount(); ++s)
            for (const TToken& t : lexer.Commands(s).Tokens)
                if (t.Kind == tktParam && !t.Text.empty()) fromLexer.insert(t.Text);
        EXPECT_EQ(fromParams, fromLexer);
    }
}

// With an empty Parse the parser reads no grammar of its own, and the token moves only when a test
// calls one of the steps.
class TestParser : public TEmberParser {
public:
    using TEmberParser::TEmberParser;
    void Parse() override {}
};

// The tokens are SELECT, a, the comma and 'b', at positions 0 to 3. The constructor has already
// loaded the current one, so the first NextTokenExpect lands on a.
TEST(Parser, TokenStepsAndTheirErrors) {
    TEmberLexer lexer("SELECT a, 'b'", nullptr);
    ASSERT_TRUE(lexer.NextCommand());
    TestParser p(&lexer);
    EXPECT_EQ(p.Token.Text, "SELECT");
    EXPECT_TRUE(p.NextTokenExpect(TTokenTypes{tktString}, 1036, true));
    EXPECT_EQ(p.Token.Text, "a");
    const int mark = p.GetPosition();
    // A token of another kind: False without raising, the code with raising.
    EXPECT_FALSE(p.NextTokenExpect(TTokenTypes{tktString}, 1036, false));
    EXPECT_EQ(p.Token.Kind, tktComma);
    // The refused token has been stepped onto all the same, so a caller that wants to try
    // something else must first go back to its mark.
    EXPECT_TRUE(p.SetPosition(mark));
    std::string message;
    EXPECT_EQ(ErrorCode([&] { p.NextTokenExpect(TTokenTypes{tktString}, 1034, true); }, &message), 1034);
    EXPECT_NE(message.find("','"), std::string::npos) << message;
    EXPECT_NE(message.find("line 1, column 9"), std::string::npos) << message;
    // Empty kinds or code -1 accept any token.
    EXPECT_TRUE(p.NextTokenExpect(TTokenTypes{}, 1036, true));
    EXPECT_EQ(p.Token.Kind, tktQuotedString);
    // At the end: 1008 with the line of the last token, or the given code.
    const int last = p.GetPosition();
    EXPECT_EQ(ErrorCode([&] { p.NextTokenExpect(TTokenTypes{tktString}, 1036, true); }, &message), 1008);
    EXPECT_EQ(message.rfind("Unexpected end of SQL command found at line 1", 0), 0u) << message;
    // The failed step keeps the last token's text for the message but has moved the cursor past
    // the end. Each further try below therefore starts from SetPosition(last).
    EXPECT_EQ(p.Token.Text, "b");
    p.SetPosition(last);
    EXPECT_FALSE(p.NextTokenExpect(TTokenTypes{}, -1, false));
    p.SetPosition(last);
    // NextTokenOrError raises the code it was given even at the end of the statement, where the
    // raising NextTokenExpect gives 1008 in place of its own code. Text and place in the message
    // are those of the last token, 'b' at column 11.
    EXPECT_EQ(ErrorCode([&] { p.NextTokenOrError(1041); }, &message), 1041);
    EXPECT_EQ(message.rfind("Boolean expression expected, but 'b' found at line 1, column 11", 0), 0u) << message;
    EXPECT_FALSE(p.NextToken());
    EXPECT_EQ(p.Token.Kind, tktNone);
    EXPECT_TRUE(p.SetPosition(0));
    EXPECT_TRUE(p.GetCurrentToken());
    EXPECT_EQ(p.Token.Text, "SELECT");

    // A parser without a lexer has no tokens, and its steps answer False instead of reaching
    // through the null pointer.
    TestParser detached(nullptr);
    EXPECT_FALSE(detached.GetCurrentToken());
    EXPECT_FALSE(detached.NextToken());
}

// A parser's first look at its token (which its constructor loaded) sees
// the statement as it stands then: moved on by another parser, or rewritten.
TEST(Parser, TheFirstReloadSeesTheCursorAsItIsThen) {
    TEmberLexer lexer("SELECT a, b", nullptr);
    ASSERT_TRUE(lexer.NextCommand());
    // The plain case first: nothing has changed since the constructor, so the reload gives the
    // same token again.
    TestParser same(&lexer);
    EXPECT_TRUE(same.GetCurrentToken());
    EXPECT_EQ(same.Token.Text, "SELECT");

    TestParser first(&lexer);
    TestParser other(&lexer);
    // The step moves the one cursor in the lexer from 0 to 1. The first parser still holds SELECT
    // in Token until it reloads, and then gets a.
    ASSERT_TRUE(other.NextToken());
    EXPECT_TRUE(first.GetCurrentToken());
    EXPECT_EQ(first.Token.Text, "a");

    TestParser rewritten(&lexer);
    // The cursor has not moved here, only the text under it has changed, so comparing positions
    // would not be enough to notice that the loaded copy is out of date.
    lexer.CurrentCommand().Tokens[1].Text = "c";
    EXPECT_TRUE(rewritten.GetCurrentToken());
    EXPECT_EQ(rewritten.Token.Text, "c");

    TestParser past(&lexer);
    // Position 5 lies beyond the four tokens, so the reload must fail and say tktNone, although
    // the constructor had loaded a good token.
    other.SetPosition(5);
    EXPECT_FALSE(past.GetCurrentToken());
    EXPECT_EQ(past.Token.Kind, tktNone);
}

// Skipping moves the cursor and leaves the token before in place, for the
// parser that loads the next one itself; at the end the kind says so.
TEST(Parser, SkippingKeepsTheTokenBefore) {
    TEmberLexer lexer("SELECT a,\n 'b'", nullptr);
    ASSERT_TRUE(lexer.NextCommand());
    TestParser p(&lexer);
    ASSERT_TRUE(p.NextToken());
    ASSERT_TRUE(p.NextToken());
    EXPECT_TRUE(p.SkipToken());
    EXPECT_EQ(p.GetPosition(), 3);
    EXPECT_EQ(p.Token.Kind, tktComma);
    // A new parser loads from the shared cursor, which the skip has left on 'b'.
    TestParser next(&lexer);
    EXPECT_EQ(next.Token.Text, "b");
    EXPECT_FALSE(p.SkipToken());
    EXPECT_EQ(p.Token.Kind, tktNone);
    EXPECT_EQ(p.Token.Line, 1);
    EXPECT_EQ(p.Token.Text, ",");
    EXPECT_TRUE(p.SetPosition(3));
    EXPECT_EQ(p.Token.Text, "b");
}

// A long literal reads whole (doubled quotes as one, lines counted past it)
// into a token of its own size, and a parser that moves past it, or peeks
// past it, keeps no copy of it.
TEST(Parser, ALongLiteralIsHeldByItsTokenAloneOnceThePartsMovedPast) {
    std::string literal(3 << 20, 'x');
    for (std::size_t k = 0; k < literal.size(); k += 4096) literal[k] = k % 8192 ? '\n' : '\'';
    std::string quoted;
    for (const char c : literal) quoted += c == '\'' ? std::string("''") : std::string(1, c);
    TEmberLexer lexer("SELECT '" + quoted + "' AS v FROM t", nullptr);
    ASSERT_TRUE(lexer.NextCommand());
    const TToken& stored = lexer.Commands(0).Tokens[1];
    EXPECT_EQ(stored.Text, literal);
    // The written form is 384 characters longer than the value, one for each doubled quote. A
    // buffer sized for the written form, or one grown by doubling, would break the limit of 64
    // spare characters.
    EXPECT_LE(stored.Text.capacity(), literal.size() + 64);
    const int lines = static_cast<int>(std::count(literal.begin(), literal.end(), '\n'));
    EXPECT_EQ(lexer.Commands(0).Tokens[2].Line, 1 + lines);
    TestParser p(&lexer);
    ASSERT_TRUE(p.NextToken());
    EXPECT_EQ(p.Token.Text, literal);
    ASSERT_TRUE(p.NextToken());
    EXPECT_EQ(p.Token.Text, "AS");
    // Assigning a short text to a std::string usually keeps the old buffer, so comparing the text
    // alone would not show three megabytes still held behind "AS". The capacity does.
    EXPECT_LT(p.Token.Text.capacity(), std::size_t{1} << 16);
    TToken peeked;
    p.SetPosition(0);
    ASSERT_TRUE(lexer.PeekNextToken(peeked));
    EXPECT_EQ(peeked.Text, literal);
    p.SetPosition(1);
    // The same variable takes both peeks, first the literal and then the short word, so it too
    // must give up the large buffer.
    ASSERT_TRUE(lexer.PeekNextToken(peeked));
    EXPECT_EQ(peeked.Text, "AS");
    EXPECT_LT(peeked.Text.capacity(), std::size_t{1} << 16);
}

}  // namespace
