// The parsers of the table definition statements.
#include "platform/Exceptions.h"
#include "platform/SysUtils.h"
#include "sql/ETblSQLDDL.h"
#include "storage/ETblError.h"
#include "storage/ETblValueOps.h"

#include <array>

namespace ember {

namespace {

// BLOBCOMPRESSIONLEVEL names by their 1-based position.
constexpr std::array<std::string_view, 4> kCompressionLevels = {"NONE", "FASTEST", "DEFAULT", "MAX"};

// A comma brings the next item and the right parenthesis closes the list. The item loops test for
// the comma alone, so an item must leave its token on one of these two.
constexpr TTokenTypes kItemEnd{tktComma, tktRightParenthesis};
constexpr TTokenTypes kTableNameKinds{tktString, tktBracketedString, tktReservedWord};

bool IsSizedType(std::uint8_t type) {
    return type == rtl::ftString || type == rtl::ftBytes || type == rtl::ftWideString;
}

}  // namespace

// ---------------------------------------------------------------------------
// TEmberDDLTableManipulation

void TEmberDDLTableManipulation::Parse() { CheckNoTokenLeft(2015); }

// Steps forward itself, so the caller must not have loaded the name yet. endCode is raised when
// the statement ends here; a token of the wrong kind is 2003.
void TEmberDDLTableManipulation::ParseTableName(std::int32_t endCode) {
    if (!NextToken()) throw ETblException(endCode);
    if (!kTableNameKinds.Contains(Token.Kind)) RaiseTokenError(2003);
    if (AtWord(rwMEMORY)) {
        InMemory = true;
        AdvanceTo(kTableNameKinds, 2152);
    }
    TableName = Token.Text;
}

void TEmberDDLTableManipulation::ExpectItemEnd(std::int32_t code) { AdvanceTo(kItemEnd, code); }

// Each pass steps onto an item's first word and must end on the comma or parenthesis after the
// item, where the loop test looks. Option words are tried before ParseOtherItem and ParseColumn,
// so an item that begins with PASSWORD, for example, is not read as a column.
void TEmberDDLTableManipulation::ParseItems() {
    AdvanceTo(TTokenTypes{tktLeftParenthesis}, 2004);
    do {
        // Also refuses "()": a table statement without items says nothing.
        AdvanceTo(NameOrKeywordKinds(), 2005);
        if (AtWord(rwPASSWORD)) {
            AdvanceTo(TTokenTypes{tktQuotedString}, 2016);
            Password = Token.Text;
            ExpectItemEnd(2017);
        } else if (AtWord(rwBLOBCOMPRESSIONLEVEL)) {
            AdvanceTo(TTokenTypes{tktString, tktReservedWord}, 2019);
            const std::string level = rtl::UpperCase(Token.Text);
            // 0 marks a name not found, which is why positions count from 1: FASTEST at index 1
            // gives 2. The upper-casing lets fastest match too.
            BLOBCompressionLevel = 0;
            for (std::size_t i = 0; i < kCompressionLevels.size(); ++i)
                if (kCompressionLevels[i] == level) BLOBCompressionLevel = static_cast<std::int32_t>(i) + 1;
            if (BLOBCompressionLevel == 0) RaiseTokenError(2020);
            ExpectItemEnd(2021);
        } else if (AtWord(rwBLOBBLOCKSIZE)) {
            Advance();
            BLOBBlockSize = TokenInteger(2023);
            ExpectItemEnd(2024);
        } else if (AtWord(rwLASTAUTOINC)) {
            Advance();
            LastAutoInc = TokenInteger(2026);
            ExpectItemEnd(2027);
        } else if (AtWord(rwPRIMARY) && PeekWord(rwKEY)) {
            // PRIMARY starts a key clause only with KEY behind it; otherwise the item goes on to
            // the later branches and can be a column.
            Advance();  // KEY
            AdvanceTo(TTokenTypes{tktLeftParenthesis}, 2004);
            // A second PRIMARY KEY item replaces the fields of the first instead of adding to
            // them.
            PrimaryKeyFields.clear();
            do {
                AdvanceTo(kTableNameKinds, 2119);
                PrimaryKeyFields.push_back(Token.Text);
                AdvanceTo(kItemEnd, 2120);
            } while (AtKind(tktComma));
            // The inner loop stops on the key list's own parenthesis. Without this step past it,
            // the outer loop would find no comma there and stop before the items that follow
            // PRIMARY KEY (A, B).
            ExpectItemEnd(2120);
        } else if (AtWord(rwAUTOINDEXES) || AtWord(rwNOAUTOINDEXES)) {
            AutoIndexes = AtWord(rwAUTOINDEXES);
            ExpectItemEnd(2044);
        } else if (!ParseOtherItem()) {
            ParseColumn();
        }
    } while (AtKind(tktComma));
}

// Expects the type name as the current token and leaves the type's last token current: the name
// itself, or the parenthesis after a size. That parenthesis is also an item end, so callers must
// advance once before they test for kItemEnd; otherwise the item would end right behind a size
// such as (20).
void TEmberDDLTableManipulation::ParseColumnType(TETblColumnDef& column) {
    column.DataType = FieldTypeByName(Token.Text);
    if (column.DataType == 0) RaiseTokenError(2007);
    if (!IsSizedType(column.DataType)) return;
    AdvanceTo(TTokenTypes{tktLeftParenthesis}, 2008);
    Advance();
    column.Size = TokenInteger(2009);
    AdvanceTo(TTokenTypes{tktRightParenthesis}, 2010);
}

// ---------------------------------------------------------------------------
// CREATE TABLE

void TEmberDDLCreateTable::Parse() {
    ParseTableName(1004);
    ParseItems();
    TEmberDDLTableManipulation::Parse();
}

void TEmberDDLCreateTable::ParseColumn() {
    TETblColumnDef column;
    column.Name = Token.Text;
    column.Nullable = cnNull;
    AdvanceTo(kTableNameKinds, 2006);
    ParseColumnType(column);
    Advance();
    while (!kItemEnd.Contains(Token.Kind)) {
        if (AtWord(rwNOT)) {
            Advance();
            if (!AtWord(rwNULL)) RaiseTokenError(2011);
            column.Nullable = cnNotNull;
        } else if (!NameOrKeywordKinds().Contains(Token.Kind)) {
            // NULL and other words (such as a default's text) are skipped.
            RaiseTokenError(2044);
        }
        Advance();
    }
    Columns.push_back(std::move(column));
}

// ---------------------------------------------------------------------------
// DROP TABLE

void TEmberDDLDropTable::Parse() {
    ParseTableName(2037);
    TEmberDDLTableManipulation::Parse();
}

// ---------------------------------------------------------------------------
// ALTER TABLE

void TEmberDDLAlterTable::Parse() {
    ParseTableName(2039);
    if (!NextToken()) RaiseEnd(2042);
    if (!AtKind(tktReservedWord)) RaiseTokenError(2041);
    // One action covers the whole list. It must be set before ParseItems runs, because ParseColumn
    // looks at it to require a type.
    if (AtWord(rwADD)) Action = atAdd;
    else if (AtWord(rwDROP)) Action = atDrop;
    else if (AtWord(rwMODIFY)) Action = atModify;
    else RaiseTokenError(2040);
    // ParseItems steps to the "(" and reports the end with 2042.
    TToken next;
    if (!Lexer->PeekNextToken(next)) RaiseEnd(2042);
    ParseItems();
    TEmberDDLTableManipulation::Parse();
}

// False leaves the token where it was, so ParseItems can hand the same one to ParseColumn. After
// True the token is already on the item's end.
bool TEmberDDLAlterTable::ParseOtherItem() {
    if (!AtWord(rwNEW)) return false;
    AdvanceTo(TTokenTypes{tktReservedWord}, 2016);
    if (!AtWord(rwPASSWORD)) RaiseTokenError(2046);
    AdvanceTo(TTokenTypes{tktQuotedString}, 2016);
    NewPassword = Token.Text;
    // Tells a new password of empty text from no NEW PASSWORD item at all.
    NewPasswordGiven = true;
    ExpectItemEnd(2017);
    return true;
}

// Serves all three actions: DROP (A, B) gives two columns with just names, as the loop does not
// run when the item's end follows directly. Type and nullability may come in either order, and
// what is not written keeps the definition's initial value.
void TEmberDDLAlterTable::ParseColumn() {
    TETblColumnDef column;
    column.Name = Token.Text;
    Advance();
    while (!kItemEnd.Contains(Token.Kind)) {
        if (!NameOrKeywordKinds().Contains(Token.Kind)) RaiseTokenError(2044);
        if (AtWord(rwNULL)) {
            column.Nullable = cnNull;
        } else if (AtWord(rwNOT)) {
            Advance();
            if (!AtWord(rwNULL)) RaiseTokenError(2011);
            column.Nullable = cnNotNull;
        } else if (Token.Kind != tktQuotedString && FieldTypeByName(Token.Text) != 0) {
            // A quoted text is not tried as a type, so a quoted default that spells a type's name
            // leaves the column's type alone.
            ParseColumnType(column);
        }
        Advance();
    }
    // A column without a type cannot be added.
    if (Action == atAdd && column.DataType == 0) RaiseTokenError(2006);
    Columns.push_back(std::move(column));
}

// ---------------------------------------------------------------------------
// CREATE INDEX

void TEmberDDLCreateIndex::Parse() {
    if (!GetCurrentToken()) throw ETblException(2051);
    if (AtWord(rwUNIQUE)) {
        Unique = true;
        AdvanceTo(TTokenTypes{tktReservedWord}, 2052);
    }
    if (!AtWord(rwINDEX)) RaiseTokenError(2052);
    AdvanceTo(NameOrKeywordKinds(), 2053);
    IndexName = Token.Text;
    AdvanceTo(TTokenTypes{tktReservedWord}, 2054);
    if (!AtWord(rwON)) RaiseTokenError(2054);
    AdvanceTo(NameOrKeywordKinds(), 2055);
    TableName = Token.Text;
    AdvanceTo(TTokenTypes{tktLeftParenthesis}, 2056);
    do {
        AdvanceTo(NameOrKeywordKinds(), 2057);
        // PASSWORD may stand anywhere among the columns but does not count as one, so a list
        // holding just a password fails the check after the loop.
        if (AtWord(rwPASSWORD)) {
            AdvanceTo(TTokenTypes{tktQuotedString}, 2059);
            Password = Token.Text;
            Advance(2058);
            if (!kItemEnd.Contains(Token.Kind)) RaiseTokenError(2050);
            // In a do loop, continue goes to the condition, so the comma test still decides
            // whether another item follows.
            continue;
        }
        TETblIndexColumn column;
        column.Name = Token.Text;
        Advance(2058);
        // The words may come in any order and the last of a pair stands: Name DESC NOCASE sets
        // both flags, Name DESC ASC ends ascending.
        while (!kItemEnd.Contains(Token.Kind)) {
            if (!NameOrKeywordKinds().Contains(Token.Kind)) RaiseTokenError(2050);
            if (AtWord(rwASC)) column.Descending = false;
            else if (AtWord(rwDESC)) column.Descending = true;
            else if (AtWord(rwCASE)) column.CaseInsensitive = false;
            else if (AtWord(rwNOCASE)) column.CaseInsensitive = true;
            Advance(2058);
        }
        Columns.push_back(std::move(column));
    } while (AtKind(tktComma));
    // An index needs a column.
    if (Columns.empty()) RaiseTokenError(2057);
    CheckNoTokenLeft(2050);
}


// ---------------------------------------------------------------------------
// DROP INDEX

void TEmberDDLDropIndex::Parse() {
    if (!GetCurrentToken()) throw ETblException(2060, {Token.Line});
    Advance(2060);
    if (!NameOrKeywordKinds().Contains(Token.Kind)) RaiseTokenError(2061);
    TableName = Token.Text;
    Advance(2063);
    if (!AtKind(tktDot)) RaiseExpected(2064, ".");
    Advance(2065);
    if (!NameOrKeywordKinds().Contains(Token.Kind)) RaiseTokenError(2061);
    IndexName = Token.Text;
    // Peeking keeps the index name current when no password follows, so the final check starts
    // from there.
    if (PeekWord(rwPASSWORD)) {
        NextToken();
        AdvanceTo(TTokenTypes{tktQuotedString}, 2066);
        Password = Token.Text;
    }
    CheckNoTokenLeft(2061);
}


}  // namespace ember
