#pragma once
// Choosing and parsing the statement object of one statement.
//
// ParseSQLCommand reads the first one or two keywords of the lexer's current
// statement, makes the statement class they name (which parses itself) and
// refuses a token left after it:
//
//   "(" or SELECT      TEmberSQLUnion        leftover 1006
//   DELETE             TEmberSQLDelete       2067
//   INSERT             TEmberSQLInsert       2068
//   UPDATE             TEmberSQLUpdate       2069
//   CREATE TABLE       TEmberDDLCreateTable  2003
//   CREATE UNIQUE|INDEX TEmberDDLCreateIndex 2049
//   DROP TABLE         TEmberDDLDropTable    2034
//   DROP INDEX         TEmberDDLDropIndex    2062
//   ALTER TABLE        TEmberDDLAlterTable   2043
//
// Other beginnings raise 1059 (no keyword), 1003 (another keyword), 2001 or
// 2002 (CREATE alone or with another word), 2036 or 2035 (DROP or ALTER
// alone or with another word); a statement without tokens raises 1002.

#include "sql/ETblSQLCommand.h"

#include <memory>

namespace ember {

std::unique_ptr<TEmberSQLCommand> ParseSQLCommand(TEmberLexer* lexer);

}  // namespace ember
