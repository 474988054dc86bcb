#pragma once
// The statement framework every SQL statement shares, and the column link of
// the relational operators.
//
// A statement is a TEmberSQLCommand: a parser over the lexer's current
// statement that reads its own text when it is made (CreateSQLCommand: C++
// does not dispatch virtual calls from constructors, so making and parsing
// are two steps behind one factory) and later runs against a query
// (Execute). Cursor statements (SELECT and set operations) compile to a tree
// of relational operators whose root's result table the query shows.
//
// Where a parser leaves the lexer's cursor: the query-expression parser
// (TEmberSQLUnion) stops on the first token it did not use; every other
// statement stops on the last token it used. A caller that checks for stray
// tokens looks at the cursor for the former and after it for the latter.
//
// Parse errors are ETblException with the code of the failing step and the
// offending token's text, line and column; at the end of the statement
// where a token must follow, the "Unexpected end of SQL command" texts with
// the line of the last token. Not thread-safe: one statement belongs to one
// script run.

#include "sql/ETblExpr.h"
#include "sql/ETblLexer.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace ember {

class TEmberAO;
class TEmberDataset;
class TEmberQuery;
class TEmberTable;

// One column that a relational operator can deliver.
struct TETblFieldLink {
    std::string Name;
    std::uint8_t DataType = 0;       // data-type code
    std::int32_t Size = 0;
    std::string DisplayName;         // the select-list name: alias, else name
    TEmberAO* SourceAO = nullptr;    // child operator the value comes from; not owned
    TEmberDataset* SourceDataset = nullptr;  // dataset the value is read from; not owned
    std::int32_t FieldNo = -1;       // column in SourceAO or field in SourceDataset
    bool Hidden = false;             // not part of the operator's output
    bool Computed = false;           // the value is computed by Expression
    bool Aggregated = false;         // Expression holds an aggregate function
    // The expression of a computed column: the select item's expression,
    // shared by the links that copy this one and freed with the last of them.
    std::shared_ptr<TETblExpression> Expression;
};

class TEmberSQLCommand : public TEmberParser {
public:
    // A statement on the lexer's current statement, cursor on its first
    // token; nothing is read until Parse (see CreateSQLCommand).
    explicit TEmberSQLCommand(TEmberLexer* lexer);

    // INTO MEMORY, CREATE TABLE MEMORY t, INSERT INTO MEMORY t, ...
    bool InMemory = false;

    // Runs the statement for Query (Live: an editable result was asked
    // for). The base does nothing.
    virtual void Execute(TEmberQuery* Query, bool Live);
    // The table the statement leaves as its result; nullptr for none.
    virtual TEmberTable* GetResultDataset();
    // Whether the tables the query keeps open for its statements must be
    // closed before this one runs: it creates, drops or changes tables or
    // indexes. Only the data change statements and plain SELECTs can run
    // beside them.
    virtual bool NeedsTablesClosed() const { return true; }

    // Name lists and field references, shared by the statement parsers.
    // Each starts on the current token and leaves the cursor on the first
    // token after what it read.
    //
    // A name token (word, quoted or bracketed string): its text into Name,
    // the cursor moves on, True. Any other token: False, nothing moves.
    bool ParseNameToken(std::string& Name);
    // name {, name}: 1036 when the first is no name, 1034 after a comma.
    void ParseNameList(std::vector<std::string>& List);
    // A value expression that must be a plain field reference (1066
    // otherwise), appended to Fields as a field item.
    void ParseFieldReference(TETblFields& Fields);
    // reference {, reference}: after a comma a name or keyword must follow (1046).
    void ParseFieldReferenceList(TETblFields& Fields);

protected:
    // Token tests on the current token.
    bool AtWord(std::uint8_t word) const { return TEmberLexer::IsReservedWord(Token, word); }
    bool AtKind(TTokenType kind) const { return Token.Kind == kind; }
    bool AtEnd() const { return Token.Kind == tktNone; }
    bool AtText(std::string_view text) const { return Token.Kind != tktNone && Token.Text == text; }
    // Whether the token after the cursor is reserved word Word.
    bool PeekWord(std::uint8_t word) const;
    static TTokenTypes NameKinds() { return TTokenTypes{tktString, tktQuotedString, tktBracketedString}; }
    static TTokenTypes NameOrKeywordKinds() {
        return TTokenTypes{tktString, tktQuotedString, tktBracketedString, tktReservedWord};
    }

    // Raises Code with (Expected, token text, line, column): the "Token '%s'
    // expected, but '%s' found" texts.
    [[noreturn]] void RaiseExpected(std::int32_t code, std::string_view expected) const;
    // Raises Code with the line of the current (or last) token: the
    // "Unexpected end of SQL command" texts.
    [[noreturn]] void RaiseEnd(std::int32_t code) const;
    // Moves on; at the end of the statement raises EndCode (an "Unexpected
    // end" code, 1008 by default).
    void Advance(std::int32_t endCode = 1008);
    // Moves on; the new token must be of Kinds, else Code; at the end EndCode.
    void AdvanceTo(TTokenTypes kinds, std::int32_t code, std::int32_t endCode = 1008);
    // The current token's integer; a token that is no integer constant, or
    // one that does not fit, raises Code.
    std::int32_t TokenInteger(std::int32_t code) const;
    // The codes of ParseTargetTable's steps.
    struct TTargetCodes {
        std::int32_t AfterMemory;     // no name after MEMORY
        std::int32_t TableEnd;        // the statement ends after the table
        std::int32_t PasswordValue;   // PASSWORD not followed by a quoted string
        std::int32_t PasswordEnd;     // the statement ends after the password
    };
    // [MEMORY] table [PASSWORD 'pw'] from the cursor, which stands on the
    // table (or MEMORY); ends on the token after them.
    void ParseTargetTable(std::string& TableName, std::string& Password, const TTargetCodes& codes);
    // Raises Code with the token after the cursor, when there is one.
    void CheckNoTokenLeft(std::int32_t code);
    // One more level of a construct read by recursion, for the guard's
    // lifetime: beyond Limit levels a hostile text ends in an error ("What
    // nested too deeply at line, column") instead of exhausting the stack.
    class TNesting {
    public:
        TNesting(std::int32_t& depth, std::int32_t limit, const TToken& at, std::string_view what);
        ~TNesting() { --depth_; }
        TNesting(const TNesting&) = delete;
        TNesting& operator=(const TNesting&) = delete;

    private:
        std::int32_t& depth_;
    };
    // A value expression or condition parsed from the cursor; Token is
    // reloaded after it. An empty value expression gives nullptr.
    std::unique_ptr<TETblExpression> ParseValue();
    std::unique_ptr<TETblExpression> ParseConditionHere();
};

// What a statement reads of the query it runs for, and the one thing it
// sets. TEmberQuery provides it; whoever runs a statement for a query sets
// the statement's Context (a statement without one reads the defaults: the
// default session, no database name, not in memory).
class TEmberQueryContext {
public:
    virtual ~TEmberQueryContext() = default;
    virtual std::string QueryDatabaseName() const = 0;
    virtual std::string QueryDatabaseFileName() const = 0;
    virtual std::string QuerySessionName() const = 0;
    virtual bool QueryInMemory() const = 0;
    // An editable result was asked for.
    virtual bool QueryRequestLive() const = 0;
    virtual void SetQueryReadOnly(bool ReadOnly) = 0;
    // A stored table a statement reads: the query may keep it open for its
    // next runs (nothing here). Raises what opening the table raises.
    virtual void KeepTableOpen(const TEmberTable& Table) { (void)Table; }
    // An open cursor that a table operator of an earlier run left with
    // ParkCursor, on the table these properties of a table component name
    // (DatabaseName wins over DatabaseFileName), in the state
    // OpenWithoutList leaves; nullptr when there is none (the default).
    // Raises nothing.
    virtual std::unique_ptr<TEmberTable> TakeCursor(const std::string& SessionName, const std::string& DatabaseName,
                                                    const std::string& DatabaseFileName, const std::string& TableName,
                                                    const std::string& Password, bool InMemory) noexcept;
    // Takes a table operator's cursor, reset for another statement, for a
    // later TakeCursor; the default closes it. Raises nothing.
    virtual void ParkCursor(std::unique_ptr<TEmberTable> Cursor) noexcept;
};

// A cursor statement: compiles to a tree of relational operators and shows
// the root's result table.
class TEmberSQLCursorCommand : public TEmberSQLCommand {
public:
    // Out of line: the operator tree's type is complete only there.
    explicit TEmberSQLCursorCommand(TEmberLexer* lexer);
    ~TEmberSQLCursorCommand() override;

    // The operator tree, built by Execute; the statement keeps it (and with
    // it every operator's result table, work tables dropped with it) until
    // it is freed.
    std::unique_ptr<TEmberAO> Root;
    TEmberQuery* Query = nullptr;  // the query the tree was built for; not owned
    TEmberQueryContext* Context = nullptr;  // what the statement reads of it; not owned
    std::string IntoDatabaseName;  // db of INTO db.table
    std::string IntoTableName;     // INTO target; empty without INTO

    // Builds the tree (BuildAO), opens it and runs SELECT ... INTO. A
    // failure in BuildAO leaves no tree; one in Open leaves Root set.
    void Execute(TEmberQuery* Query, bool Live) override;
    // The root's result table; raises when the tree was not built.
    TEmberTable* GetResultDataset() override;
    // SELECT ... INTO makes a table.
    bool NeedsTablesClosed() const override { return !IntoTableName.empty(); }
    TEmberAO* GetRoot() const { return Root.get(); }
    // Compiles the parsed statement into an operator tree for Query.
    virtual std::unique_ptr<TEmberAO> BuildAO(TEmberQuery* Query);

private:
    // SELECT ... INTO: a new table from the result's columns and rows.
    void CopyInto();
};

// Makes a statement of class T on the lexer's current statement and parses
// it; a parse error propagates and the object is freed.
template <class T>
std::unique_ptr<T> CreateSQLCommand(TEmberLexer* lexer) {
    auto command = std::make_unique<T>(lexer);
    command->Parse();
    return command;
}

}  // namespace ember
