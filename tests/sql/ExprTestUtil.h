/*
 * Gives expression tests what they evaluate without opening a table: typed values, node trees
 * built by hand, and a TestRow that answers for the current row. FindFields turns a field name
 * into column positions, and the getters take those positions. A result goes through Show, so that
 * a test compares plain text. The locale, format settings and collation tables are shared state
 * outside the test object, so tests whose text or ordering depends on them derive from ExprTest,
 * which pins them and restores them afterwards.
 */
#pragma once
// Fixtures of the expression tests: value makers, node builders and a row
// double that stands for a relational operator (named, typed fields of one
// current row, optional inputs and a held condition).

#include "platform/FieldTypes.h"
#include "platform/Locale.h"
#include "platform/ScopedHook.h"
#include "platform/SysUtils.h"
#include "sql/ETblExpr.h"
#include "storage/ETblCollation.h"
#include "storage/ETblValueOps.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ember_test {

using namespace ember;

inline TETblValue Int(std::int32_t x) { TETblValue v; SetIntegerValue(v, x); return v; }
inline TETblValue Small(std::int16_t x) { TETblValue v; SetSmallIntValue(v, x); return v; }
inline TETblValue Large(std::int64_t x) { TETblValue v; SetLargeIntValue(v, x); return v; }
inline TETblValue Flt(double x) { TETblValue v; SetFloatValue(v, x); return v; }
inline TETblValue Str(std::string_view s) { TETblValue v; SetStringValue(v, s); return v; }
inline TETblValue Wide(std::u16string_view s) { TETblValue v; SetWideStringValue(v, s); return v; }
inline TETblValue Bool(bool b) { TETblValue v; SetBooleanValue(v, b); return v; }
inline TETblValue Date(double d) { TETblValue v; SetDateValue(v, d); return v; }
inline TETblValue Null(std::uint8_t type = 0) { TETblValue v; SetNullValue(v, type); return v; }

using NodePtr = std::unique_ptr<TETblExprNode>;

inline NodePtr K(TETblValue v) { return std::make_unique<TETblExprNodeConst>(std::move(v)); }
// With no table given the name stays unqualified, and TestRow::FindFields then matches it in every
// table's columns.
inline NodePtr Fld(std::string name, std::string table = {}) {
    return std::make_unique<TETblExprNodeField>(std::move(name), std::move(table));
}
// The fold over the comma operator adds the children left to right, so the argument order is the
// operand order. Each child is moved into the new node.
template <class T, class... N>
NodePtr Make(std::uint8_t op, N... children) {
    auto n = std::make_unique<T>(op);
    (n->Add(std::move(children)), ...);
    return n;
}

// "NULL", "TRUE", "FALSE", or the value as text; type errors show as text.
inline std::string Show(const TETblValue& v) {
    // Tested before the types, so a null shows the same whatever type it carries.
    if (v.IsNull) return "NULL";
    if (v.DataType == rtl::ftBoolean) return GetBooleanValue(v) ? "TRUE" : "FALSE";
    if (v.DataType == rtl::ftWideString) {
        std::string s;
        // Each UTF-16 unit outside ASCII becomes one question mark, so a surrogate pair shows as
        // two. The w prefix tells a wide result from a narrow one with the same letters.
        for (char16_t c : GetWideStringValue(v)) s += c < 128 ? static_cast<char>(c) : '?';
        return "w'" + s + "'";
    }
    if (v.DataType == rtl::ftString) return "'" + GetStringValue(v) + "'";
    if (v.DataType == rtl::ftLargeint || v.DataType == rtl::ftSmallint || v.DataType == rtl::ftWord) {
        // Converts a copy, so the caller's value keeps its type. Going through a double means that
        // integers beyond 2^53 may lose their low digits in the text.
        TETblValue c(v);
        ConvertValue(c, rtl::ftFloat);
        return rtl::FloatToStr(*reinterpret_cast<const double*>(c.Data));
    }
    return GetStringValue(v);
}

// One current row of named fields; also an operator of a small tree.
class TestRow : public TETblRowSource {
public:
    struct Column {
        std::string Table, Name;
        TETblValue Value;
        std::int32_t Size = 0;
    };
    std::vector<Column> Columns;
    // Inputs are borrowed, not owned: both rows must outlive the row that joins them.
    TestRow* LeftInput = nullptr;
    TestRow* RightInput = nullptr;
    bool Outer = false;
    std::unique_ptr<TETblExpression> Filter;

    TestRow& Add(std::string table, std::string name, TETblValue v, std::int32_t size = 0) {
        Columns.push_back({std::move(table), std::move(name), std::move(v), size});
        return *this;
    }
    void Set(std::string_view name, TETblValue v) {
        for (auto& c : Columns)
            if (rtl::SameText(c.Name, name)) c.Value = std::move(v);
    }
    // A join's columns: both inputs' columns in order.
    void Join(TestRow& l, TestRow& r) {
        LeftInput = &l;
        RightInput = &r;
        // The columns are copied at this moment, so a later Set on an input does not reach the
        // join. With two columns in l, the first column of r gets index 2.
        Columns = l.Columns;
        Columns.insert(Columns.end(), r.Columns.begin(), r.Columns.end());
    }

    // Appends to Out without clearing it and returns how many matches this call added: 0 for an
    // unknown name, 2 when an unqualified name occurs in both inputs of a join. Names compare
    // without regard to case.
    int FindFields(std::string_view FieldName, std::string_view TableName, bool, std::vector<std::int32_t>& Out,
                   bool) override {
        int n = 0;
        for (std::size_t i = 0; i < Columns.size(); ++i)
            if (rtl::SameText(Columns[i].Name, FieldName) && (TableName.empty() || rtl::SameText(Columns[i].Table, TableName))) {
                Out.push_back(static_cast<std::int32_t>(i));
                ++n;
            }
        return n;
    }
    // Lends: a read that needs no copy borrows the column's bytes, as a
    // table's record does.
    bool Lends = false;
    void GetFieldValue(TETblValue& Value, std::int32_t Index, bool Copy, bool) override {
        // A wrong index, negative ones included, makes at() throw instead of reading past the
        // columns.
        const TETblValue& v = Columns.at(static_cast<std::size_t>(Index)).Value;
        // A borrowed value points into the column, so it holds only while that column is left
        // unchanged. Nulls and values without data are copied even when Lends is set.
        if (Lends && !Copy && !v.IsNull && v.Data != nullptr) BorrowValue(Value, v.DataType, v.Data, v.DataSize);
        else CopyValue(v, Value);
    }
    std::int32_t GetFieldSize(std::int32_t Index) override { return Columns.at(static_cast<std::size_t>(Index)).Size; }
    std::uint8_t GetFieldDataType(std::int32_t Index) override {
        return Columns.at(static_cast<std::size_t>(Index)).Value.DataType;
    }
    std::string GetFieldName(std::int32_t Index, bool) override { return Columns.at(static_cast<std::size_t>(Index)).Name; }
    TETblRowSource* Left() override { return LeftInput; }
    TETblRowSource* Right() override { return RightInput; }
    bool IsOuter() const override { return Outer; }
    TETblExpression* GetFilterExpression() override { return Filter.get(); }
    void SetFilterExpression(std::unique_ptr<TETblExpression> e) override { Filter = std::move(e); }
};

// Pins the neutral locale (byte-order collation) and "." decimals.
class ExprTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Saved before the defaults replace them, so TearDown can put back what the process had.
        saved_ = rtl::FormatSettings();
        rtl::FormatSettings() = rtl::TFormatSettings();
        locale_.emplace(&rtl::NeutralLocale());
        BuildCollationTables(rtl::NeutralLocale());
    }
    void TearDown() override {
        DoneCollation();
        locale_.reset();
        rtl::FormatSettings() = saved_;
    }

private:
    rtl::TFormatSettings saved_;
    // Optional, so that the hook begins in SetUp and ends in TearDown, not with the lifetime of
    // the fixture object.
    std::optional<rtl::ScopedHook<&rtl::SetUserLocale>> locale_;
};

}  // namespace ember_test
