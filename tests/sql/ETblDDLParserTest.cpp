/*
 * Checks the SQL parser without running anything, by comparing text with text. A statement is
 * parsed, the resulting command object is written out as one short line, and that line is compared
 * with the expected one. Statements that must fail are compared by error number and message,
 * including the position. A last test checks which command class the first words of a statement
 * select. The tests are tables of cases, so a new rule of the grammar usually needs just one more
 * entry.
 */
#include "sql/ETblSQLDDL.h"
#include "sql/ETblSQLDML.h"

#include "support/ErrorCode.h"
#include "SQLParseTestUtil.h"

#include <gtest/gtest.h>

#include <typeinfo>

namespace {

using namespace ember;
using namespace ember_test;

// Columns as name:type:size:nullable, then the table's options.
std::string TableText(const TEmberDDLTableManipulation& t) {
    // The MEMORY mark comes from the command's own flag, so it shows that the keyword was taken as
    // an option and not as the table name.
    std::string s = (t.InMemory ? "MEMORY " : "") + t.TableName + " (";
    for (std::size_t i = 0; i < t.Columns.size(); ++i) {
        const TETblColumnDef& c = t.Columns[i];
        // The last number has three values: 0 for NOT NULL, 1 for nullable and 2 for not stated.
        // CREATE gives 1 when nothing is said, while ALTER gives 2, so that a change can leave the
        // setting as it was. A type of 0 means that none was given: in MODIFY (a NULL, ...) column
        // a becomes a:0:0:1.
        s += (i ? " " : "") + c.Name + ":" + std::to_string(c.DataType) + ":" + std::to_string(c.Size) + ":" +
             std::to_string(c.Nullable);
    }
    s += ")";
    // Options are written in a fixed order, not in that of the statement, and only when they are
    // set. LASTAUTOINC 100, PASSWORD 'pw' therefore comes out as PW pw before LAST 100, and an
    // option missing from the text has its empty or zero value.
    if (!t.PrimaryKeyFields.empty()) s += " PK " + NamesText(t.PrimaryKeyFields);
    if (!t.Password.empty()) s += " PW " + t.Password;
    // The level none is stored as 1 and max as 4, which leaves 0 to mean that no level was given.
    // An explicit none is thus still visible as LEVEL 1.
    if (t.BLOBCompressionLevel) s += " LEVEL " + std::to_string(t.BLOBCompressionLevel);
    if (t.BLOBBlockSize) s += " BLOCK " + std::to_string(t.BLOBBlockSize);
    if (t.LastAutoInc) s += " LAST " + std::to_string(t.LastAutoInc);
    if (t.AutoIndexes) s += " AUTO";
    if (auto* a = dynamic_cast<const TEmberDDLAlterTable*>(&t)) {
        // The action is 0 for ADD, 1 for DROP and 2 for MODIFY.
        s += " ACTION " + std::to_string(a->Action);
        // Goes by the flag and not by the text, so a new password that is empty would still show
        // as NEW.
        if (a->NewPasswordGiven) s += " NEW " + a->NewPassword;
    }
    return s;
}

std::string DDLText(const std::string& text) {
    auto p = ParseCommand(text);
    // Create, alter and drop of a table share this base class, so one cast catches all three. The
    // inner cast picks out the drop, which otherwise would look like a table without columns.
    if (auto* t = dynamic_cast<TEmberDDLTableManipulation*>(p.command.get()))
        return std::string(dynamic_cast<TEmberDDLDropTable*>(t) ? "DROP " : "") + TableText(*t);
    if (auto* i = dynamic_cast<TEmberDDLCreateIndex*>(p.command.get())) {
        std::string s = std::string(i->Unique ? "UNIQUE " : "") + i->IndexName + " ON " + i->TableName + " (";
        for (std::size_t k = 0; k < i->Columns.size(); ++k)
            s += (k ? " " : "") + i->Columns[k].Name + (i->Columns[k].Descending ? ":D" : "") +
                 (i->Columns[k].CaseInsensitive ? ":I" : "");
        return s + ")" + (i->Password.empty() ? "" : " PW " + i->Password);
    }
    // Table and index name are joined by the dot again, so names that were swapped would show.
    if (auto* d = dynamic_cast<TEmberDDLDropIndex*>(p.command.get()))
        return "DROP " + d->TableName + "." + d->IndexName + (d->Password.empty() ? "" : " PW " + d->Password);
    // A command of another class gives a text that matches no expected line, so the case fails
    // instead of crashing.
    return "<other>";
}

TEST(DDLParser, Statements) {
    // The first case reads as follows: id:14:0:1 is a column id of type 14 without a size,
    // nullable because nothing else was said, and name:1:30:0 is a string of 30 that must not be
    // NULL. Brackets are removed from names, so [my t] becomes my t and may hold a space. A
    // DEFAULT value is accepted but has no place in the written text.
    struct Case {
        const char* text;
        const char* parsed;
    } cases[] = {
        {"CREATE TABLE t (id AUTOINC, name STRING(30) NOT NULL, memo MEMO, PRIMARY KEY (id))",
         "t (id:14:0:1 name:1:30:0 memo:16:0:1) PK id"},
        {"CREATE TABLE MEMORY t (a INTEGER NULL DEFAULT 'x', BLOBCOMPRESSIONLEVEL max, BLOBBLOCKSIZE 512, "
         "LASTAUTOINC 100, PASSWORD 'pw', AUTOINDEXES)",
         "MEMORY t (a:3:0:1) PW pw LEVEL 4 BLOCK 512 LAST 100 AUTO"},
        // PRIMARY without KEY names a column; NOAUTOINDEXES clears the flag.
        {"CREATE TABLE t (primary INTEGER, AUTOINDEXES, NOAUTOINDEXES, BLOBCOMPRESSIONLEVEL none)",
         "t (primary:3:0:1) LEVEL 1"},
        {"CREATE TABLE [my t] (w WIDESTRING(10), b BYTES(4), v VARCHAR(5), d DATE, l BOOLEAN, PRIMARY KEY (w, [b]))",
         "my t (w:24:10:1 b:12:4:1 v:1:5:1 d:9:0:1 l:5:0:1) PK w,b"},
        {"DROP TABLE MEMORY t", "DROP MEMORY t ()"},
        {"ALTER TABLE t ADD (c INTEGER, d STRING(5) NOT NULL, PRIMARY KEY (c))",
         "t (c:3:0:2 d:1:5:0) PK c ACTION 0"},
        {"ALTER TABLE t DROP (a, b)", "t (a:0:0:2 b:0:0:2) ACTION 1"},
        {"ALTER TABLE MEMORY t MODIFY (a NULL, b DATE NOT NULL, c STRING(9))",
         "MEMORY t (a:0:0:1 b:9:0:0 c:1:9:2) ACTION 2"},
        {"ALTER TABLE t ADD (PASSWORD 'old', NEW PASSWORD 'new', LASTAUTOINC 7)", "t () PW old LAST 7 ACTION 0 NEW new"},
        {"CREATE UNIQUE INDEX ix ON t (a DESC NOCASE, b ASC CASE, c DESC ASC, PASSWORD 'p')",
         "UNIQUE ix ON t (a:D:I b c) PW p"},
        {"CREATE INDEX [by name] ON [my t] (name)", "by name ON my t (name)"},
        {"DROP INDEX t.ix PASSWORD 'p'", "DROP t.ix PW p"},
        {"DROP INDEX t.ix", "DROP t.ix"},
    };
    for (const auto& c : cases) {
        // Puts the statement into the failure report, since all cases share the one check below.
        SCOPED_TRACE(c.text);
        EXPECT_EQ(DDLText(c.text), c.parsed);
    }
}

TEST(DDLParser, Errors) {
    // The number tells where the parser stopped, because many places share a message: a missing
    // ')' or ',' is 2017 after a password, 2021 after a compression level and 2044 after a column.
    // Positions count from 1 and point to the start of the offending token, so in CREATE TABLE 5
    // the 5 is at column 14. At the end of the text there is no token, and only the line is given.
    struct Case {
        // Some pairs of cases mark a boundary. STRING without a size is refused with 2008, while
        // INTEGER with one is refused with 2044. The size 99999999999 does not fit 32 bits and is
        // reported just like a word that is no number. A password alone does not make an index, so
        // the closing bracket after it is where a field name is still missing.
        const char* text;
        // A quoted token is shown without its quotes, but its column is that of the opening quote:
        // in ALTER TABLE t ADD (NEW 'x') the text is x and the column 24.
        const char* outcome;
    } cases[] = {
        {"CREATE TABLE", "1004 Blank SQL command"},
        {"CREATE TABLE 5 (a INTEGER)", "2003 Table name expected, but '5' found at line 1, column 14"},
        {"CREATE TABLE MEMORY (a INTEGER)", "2152 Table name expected, but '(' found at line 1, column 21"},
        {"CREATE TABLE t a INTEGER", "2004 '(' symbol expected, but 'a' found at line 1, column 16"},
        {"CREATE TABLE t ()", "2005 Field name expected, but ')' found at line 1, column 17"},
        {"CREATE TABLE t (5 INTEGER)", "2005 Field name expected, but '5' found at line 1, column 17"},
        {"CREATE TABLE t (a)", "2006 Field type expected, but ')' found at line 1, column 18"},
        {"CREATE TABLE t (a NUMBER)", "2007 Unknown field type 'NUMBER' at line 1, column 19"},
        {"CREATE TABLE t (s STRING)", "2008 '(' symbol expected, but ')' found at line 1, column 25"},
        {"CREATE TABLE t (s STRING(x))", "2009 Decimal constant expected, but 'x' found at line 1, column 26"},
        {"CREATE TABLE t (s STRING(99999999999))",
         "2009 Decimal constant expected, but '99999999999' found at line 1, column 26"},
        {"CREATE TABLE t (s STRING(5 6))", "2010 ')' symbol expected, but '6' found at line 1, column 28"},
        {"CREATE TABLE t (a INTEGER NOT 5)", "2011 'NULL' expected (for NOT NULL), but '5' found at line 1, column 31"},
        {"CREATE TABLE t (n INTEGER(4))", "2044 ')' or ',' symbol expected, but '(' found at line 1, column 26"},
        {"CREATE TABLE t (a INTEGER, PASSWORD x)",
         "2016 Quoted password expected (for PASSWORD \"passwordData\"), but 'x' found at line 1, column 37"},
        {"CREATE TABLE t (a INTEGER, PASSWORD 'x' y)",
         "2017 ')' or ',' symbol expected, but 'y' found at line 1, column 41"},
        {"CREATE TABLE t (a INTEGER, BLOBCOMPRESSIONLEVEL 5)",
         "2019 Blob Compression Level value expected, but '5' found at line 1, column 49"},
        {"CREATE TABLE t (a INTEGER, BLOBCOMPRESSIONLEVEL LOW)",
         "2020 Unknown compress level: 'LOW' found at line 1, column 49"},
        {"CREATE TABLE t (a INTEGER, BLOBCOMPRESSIONLEVEL max x)",
         "2021 ')' or ',' symbol expected, but 'x' found at line 1, column 53"},
        {"CREATE TABLE t (a INTEGER, BLOBBLOCKSIZE x)",
         "2023 Decimal constant expected, but 'x' found at line 1, column 42"},
        {"CREATE TABLE t (a INTEGER, BLOBBLOCKSIZE 5 x)",
         "2024 ')' or ',' symbol expected, but 'x' found at line 1, column 44"},
        {"CREATE TABLE t (a INTEGER, LASTAUTOINC 99999999999)",
         "2026 Decimal constant expected, but '99999999999' found at line 1, column 40"},
        {"CREATE TABLE t (a INTEGER, LASTAUTOINC 1 x)",
         "2027 ')' or ',' symbol expected, but 'x' found at line 1, column 42"},
        {"CREATE TABLE t (a INTEGER, PRIMARY KEY (5))", "2119 Field name expected, but '5' found at line 1, column 41"},
        {"CREATE TABLE t (a INTEGER, PRIMARY KEY (a b))",
         "2120 ')' or ',' symbol expected, but 'b' found at line 1, column 43"},
        {"CREATE TABLE t (a INTEGER) x", "2015 Unexpected token 'x' found at line 1, column 28"},
        {"DROP TABLE", "2037 Blank SQL command"},
        {"DROP TABLE t x", "2015 Unexpected token 'x' found at line 1, column 14"},
        {"ALTER TABLE", "2039 Blank SQL command"},
        {"ALTER TABLE t", "2042 Unexpected end of SQL command found at line 1"},
        {"ALTER TABLE t x (a)", "2041 ADD, DROP or MODIFY keyword expected, but 'x' found at line 1, column 15"},
        {"ALTER TABLE t SET (a)", "2040 ADD, DROP or MODIFY keyword expected, but 'SET' found at line 1, column 15"},
        {"ALTER TABLE t ADD", "2042 Unexpected end of SQL command found at line 1"},
        {"ALTER TABLE t ADD x", "2004 '(' symbol expected, but 'x' found at line 1, column 19"},
        // A column cannot be added without its type.
        {"ALTER TABLE t ADD (c NOT NULL)", "2006 Field type expected, but ')' found at line 1, column 30"},
        {"ALTER TABLE t ADD (NEW 'x')",
         "2016 Quoted password expected (for PASSWORD \"passwordData\"), but 'x' found at line 1, column 24"},
        {"ALTER TABLE t ADD (NEW KEY 'x')",
         "2046 'PASSWORD' keyword expected (for NEW PASSWORD), but 'KEY' found at line 1, column 24"},
        {"ALTER TABLE t MODIFY (a 5)", "2044 ')' or ',' symbol expected, but '5' found at line 1, column 25"},
        {"ALTER TABLE t DROP (a) b", "2015 Unexpected token 'b' found at line 1, column 24"},
        {"CREATE UNIQUE ix ON t (a)", "2052 'INDEX' keyword expected, but 'ix' found at line 1, column 15"},
        {"CREATE UNIQUE TABLE", "2052 'INDEX' keyword expected, but 'TABLE' found at line 1, column 15"},
        {"CREATE INDEX 5 ON t (a)", "2053 index name expected, but '5' found at line 1, column 14"},
        {"CREATE INDEX ix t (a)", "2054 'ON' keyword expected, but 't' found at line 1, column 17"},
        {"CREATE INDEX ix ON 5 (a)", "2055 Table name expected, but '5' found at line 1, column 20"},
        {"CREATE INDEX ix ON t a", "2056 '(' symbol expected, but 'a' found at line 1, column 22"},
        {"CREATE INDEX ix ON t ()", "2057 Field name expected, but ')' found at line 1, column 23"},
        // An index needs a column.
        {"CREATE INDEX ix ON t (PASSWORD 'p')", "2057 Field name expected, but ')' found at line 1, column 35"},
        {"CREATE INDEX ix ON t (PASSWORD p)",
         "2059 Quoted password expected (for PASSWORD \"passwordData\"), but 'p' found at line 1, column 32"},
        {"CREATE INDEX ix ON t (a 5)", "2050 Unexpected token '5' found at line 1, column 25"},
        {"CREATE INDEX ix ON t (a) b", "2050 Unexpected token 'b' found at line 1, column 26"},
        {"DROP INDEX t ix", "2064 Token '.' expected, but 'ix' found at line 1, column 14"},
        {"DROP INDEX ix", "2063 Unexpected end of SQL command found at line 1"},
        {"DROP INDEX t.", "2065 Unexpected end of SQL command found at line 1"},
        {"DROP INDEX", "2060 Unexpected end of SQL command found at line 1"},
        {"DROP INDEX t.ix x", "2061 Unexpected token 'x' found at line 1, column 17"},
        {"DROP INDEX t.ix PASSWORD x",
         "2066 Quoted password expected (for PASSWORD \"passwordData\"), but 'x' found at line 1, column 26"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ParseOutcome(c.text), c.outcome);
    }
}

TEST(StatementDispatch, ClassesByFirstWordsAndStrayTokens) {
    struct Case {
        const char* text;
        // Held by reference because type_info cannot be copied; the objects live until the program
        // ends.
        const std::type_info& type;
    } cases[] = {
        {"SELECT * FROM t", typeid(TEmberSQLUnion)},
        {"(SELECT a FROM t) UNION SELECT a FROM u", typeid(TEmberSQLUnion)},
        {"INSERT INTO t VALUES (1)", typeid(TEmberSQLInsert)},
        {"UPDATE t SET a = 1", typeid(TEmberSQLUpdate)},
        {"DELETE FROM t", typeid(TEmberSQLDelete)},
        {"CREATE TABLE t (a INTEGER)", typeid(TEmberDDLCreateTable)},
        {"CREATE UNIQUE INDEX i ON t (a)", typeid(TEmberDDLCreateIndex)},
        {"CREATE INDEX i ON t (a)", typeid(TEmberDDLCreateIndex)},
        {"DROP TABLE t", typeid(TEmberDDLDropTable)},
        {"DROP INDEX t.i", typeid(TEmberDDLDropIndex)},
        {"ALTER TABLE t DROP (a)", typeid(TEmberDDLAlterTable)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto p = ParseCommand(c.text);
        // typeid needs the object itself to give its real class; on the pointer it would give the
        // pointer's type. The match is exact, so a base class would not pass. A single SELECT must
        // also arrive as a TEmberSQLUnion, the same class as two joined by UNION.
        const TEmberSQLCommand& command = *p.command;
        EXPECT_EQ(typeid(command), c.type);
    }
    // Two kinds of wrong start are kept apart: foo is no SQL word and gives 1059, while WHERE is
    // one that cannot begin a statement and gives 1003. In SELECT * FROM t x y the x is taken as
    // the table's pseudonym, so the first stray token is y. After a bracketed SELECT there is no
    // table to name, and x itself is stray.
    struct Bad {
        const char* text;
        const char* outcome;
    } bad[] = {
        {"CREATE VIEW v", "2002 'TABLE' or 'INDEX' keyword expected, but 'VIEW' found at line 1, column 8"},
        {"CREATE", "2001 Unexpected end of SQL command found at line 1"},
        {"DROP", "2036 Unexpected end of SQL command found at line 1"},
        {"ALTER INDEX i", "2035 'TABLE' or 'INDEX' keyword expected, but 'INDEX' found at line 1, column 7"},
        {"DROP VIEW v", "2035 'TABLE' or 'INDEX' keyword expected, but 'VIEW' found at line 1, column 6"},
        {"foo", "1059 SQL token expected, but 'foo' found at line 1, column 1"},
        {"WHERE a = 1", "1003 SQL token expected, but 'WHERE' found at line 1, column 1"},
        {"SELECT * FROM t x y", "1006 Unexpected token 'y' found at line 1, column 19"},
        {"(SELECT * FROM t) x", "1006 Unexpected token 'x' found at line 1, column 19"},
    };
    for (const auto& b : bad) {
        SCOPED_TRACE(b.text);
        EXPECT_EQ(ParseOutcome(b.text), b.outcome);
    }
    // A lone semicolon is a command without tokens. It goes straight to ParseSQLCommand so that
    // the whole message can be compared, with the native error padded to five digits.
    TEmberLexer empty(";", nullptr);
    // The lexer has to be moved to its first command before the parser is called.
    empty.NextCommand();
    EXPECT_EQ(MessageOf([&] { ParseSQLCommand(&empty); }), "Blank SQL command - Native error: 01002");
}

}  // namespace
