#pragma once
// Helpers of the statement parser tests: parse one statement of a text and
// show what was parsed as compact text.

#include "platform/Exceptions.h"
#include "sql/ETblLexer.h"
#include "sql/ETblSQLCommand.h"
#include "sql/ETblSQLDispatch.h"
#include "storage/ETblError.h"
#include "sql/ETblSQLSelect.h"
#include "storage/ETblValueOps.h"

#include <memory>
#include <string>

namespace ember_test {

using namespace ember;

// A statement with the lexer it was parsed from, and the token the parse
// left the cursor on ("<end>" past the last one).
template <class T>
struct ParsedStatement {
    std::unique_ptr<TEmberLexer> lexer;
    std::unique_ptr<T> statement;
    std::string rest;
};

// Parses the first statement of Text with class T, the cursor first moved
// Skip tokens on (the keywords a dispatcher reads before the statement).
template <class T>
ParsedStatement<T> ParseWith(const std::string& text, int skip = 0) {
    ParsedStatement<T> p;
    p.lexer = std::make_unique<TEmberLexer>(text, nullptr);
    p.lexer->NextCommand();
    TToken t;
    for (int i = 0; i < skip; ++i) p.lexer->GetNextToken(t);
    p.statement = CreateSQLCommand<T>(p.lexer.get());
    p.rest = p.lexer->GetCurrentToken(t) ? t.Text : "<end>";
    return p;
}

// The first statement of Text parsed as a script processor does: the
// statement class chosen by its first words, stray tokens refused.
struct ParsedCommand {
    std::unique_ptr<TEmberLexer> lexer;
    std::unique_ptr<TEmberSQLCommand> command;
};

inline ParsedCommand ParseCommand(const std::string& text) {
    ParsedCommand p;
    p.lexer = std::make_unique<TEmberLexer>(text, nullptr);
    p.lexer->NextCommand();
    p.command = ParseSQLCommand(p.lexer.get());
    return p;
}

// How parsing Text ends: "ok", "CODE text" for an engine error (without its
// native-error suffix), or the text of another exception.
inline std::string ParseOutcome(const std::string& text) {
    try {
        ParseCommand(text);
    } catch (const ETblException& e) {
        const std::string m = e.Message();
        return std::to_string(e.NativeError) + " " + m.substr(0, m.rfind(" - Native error: "));
    } catch (const rtl::Exception& e) {
        return e.Message();
    }
    return "ok";
}

// A tree as text: constants by value, fields as written, other nodes as
// OP(operands).
inline std::string NodeText(TETblExprNode& n) {
    if (auto* k = dynamic_cast<TETblExprNodeConst*>(&n)) {
        if (k->Value.IsNull) return "NULL";
        const bool text = k->Value.DataType == rtl::ftString;
        return (text ? "'" : "") + GetStringValue(k->Value) + (text ? "'" : "");
    }
    if (auto* f = dynamic_cast<TETblExprNodeField*>(&n))
        return (f->TableName.empty() ? "" : f->TableName + ".") + f->FieldName;
    std::string s = std::string(OperatorName(n.Op)) + "(";
    for (std::size_t i = 0; i < n.Children.size(); ++i) s += (i ? ", " : "") + NodeText(*n.Children[i]);
    return s + ")";
}

inline std::string ExprText(TETblExpression* e) {
    if (e == nullptr) return "-";
    return e->Root ? NodeText(*e->Root) : "<empty>";
}

inline std::string ItemText(const TETblSelectListItem& i) {
    std::string s = i.IsExpression ? "{" + ExprText(i.Expression) + "}"
                                   : (i.TableName.empty() ? "" : i.TableName + ".") + i.FieldName;
    if (!i.Alias.empty()) s += " AS " + i.Alias;
    return s;
}

inline std::string NamesText(const std::vector<std::string>& names) {
    std::string s;
    for (const auto& n : names) s += (s.empty() ? "" : ",") + n;
    return s;
}

inline std::string ReferenceText(const TETblTableReference& r) {
    if (!r.IsJoin) {
        std::string s = r.InMemory ? "MEMORY " : "";
        s += (r.DatabaseName.empty() ? "" : r.DatabaseName + ".") + r.TableName;
        if (!r.Alias.empty()) s += " " + r.Alias;
        if (!r.Password.empty()) s += " PW " + r.Password;
        return s;
    }
    static constexpr const char* kinds[] = {"CROSS", "?", "INNER", "?", "LEFT", "RIGHT", "FULL"};
    std::string s = "(" + ReferenceText(*r.Left) + (r.Natural ? " NATURAL" : "") + " " +
                    kinds[r.JoinType < 2 ? r.JoinType * 2 : r.JoinType + 1] + " " + ReferenceText(*r.Right);
    if (r.OnCondition) s += " ON " + ExprText(r.OnCondition.get());
    if (!r.UsingFields.empty()) s += " USING " + NamesText(r.UsingFields);
    return s + ")";
}

// SELECT [DISTINCT] [TOP n,m] items [INTO ...] FROM refs [WHERE] [GROUP]
// [HAVING] [ORDER], in a fixed compact form.
inline std::string SelectText(const TEmberSQLSelect& q) {
    std::string s = q.Distinct ? "DISTINCT " : "";
    if (q.TopCount >= 0) s += "TOP " + std::to_string(q.TopCount) + "," + std::to_string(q.TopFirst) + " ";
    if (q.SelectAll) s += "*";
    for (std::size_t i = 0; i < q.SelectItems.size(); ++i) s += (i ? ", " : "") + ItemText(q.SelectItems[i]);
    if (!q.IntoTableName.empty())
        s += " INTO " + std::string(q.InMemory ? "MEMORY " : "") +
             (q.IntoDatabaseName.empty() ? "" : q.IntoDatabaseName + ".") + q.IntoTableName;
    s += " FROM ";
    for (std::size_t i = 0; i < q.FromList.size(); ++i) s += (i ? "; " : "") + ReferenceText(*q.FromList[i]);
    if (q.Where) s += " WHERE " + ExprText(q.Where.get());
    if (!q.GroupBy.empty()) {
        s += " GROUP";
        for (const auto& g : q.GroupBy) s += " " + ItemText(g);
    }
    if (q.Having) s += " HAVING " + ExprText(q.Having.get());
    if (!q.OrderBy.empty()) {
        s += " ORDER";
        for (const auto& o : q.OrderBy)
            s += " " + (o.TableName.empty() ? "" : o.TableName + ".") + o.FieldName + (o.Descending ? " DESC" : "");
    }
    return s;
}

inline std::string QueryText(const TETblQueryExprNode& n) {
    if (n.Op == qeLeaf) return "[" + SelectText(*n.Select) + "]";
    static constexpr const char* ops[] = {"", "UNION", "EXCEPT", "INTERSECT"};
    std::string s = "(" + QueryText(*n.Left) + " " + ops[n.Op];
    if (n.All) s += " ALL";
    if (n.Corresponding) s += " CORR";
    if (n.HasCorrespondingFields) s += " BY " + NamesText(n.CorrespondingFields);
    return s + " " + QueryText(*n.Right) + ")";
}

}  // namespace ember_test
