#pragma once
// The set operations of a query expression: UNION, INTERSECT and EXCEPT
// (MINUS), with or without ALL, pairing the inputs' select-list columns by
// position, by name (CORRESPONDING) or by a name list (CORRESPONDING BY).
// The operator always materialises; without ALL its result keeps one row
// per distinct combination of the paired columns. INTERSECT ALL keeps every
// left row that has an equal right row, EXCEPT ALL every left row that has
// none. NULLs equal each other. Follows the calling order of TEmberAO
// (sql/ETblAO.h); raises ETblException. Not thread-safe.

#include "sql/ETblAO.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace ember {

// Kind of a TEmberAOUnion.
enum : std::uint8_t { ukUnion = 0, ukIntersect = 1, ukExcept = 2 };

class TEmberAOUnion final : public TEmberAO {
public:
    // ByFields (read, not kept): the CORRESPONDING BY names, nil without.
    // Raises 35 when positional pairing meets inputs of different column
    // counts, 36 when nothing pairs, 37 for an empty name list, 38 for a
    // pair of different types (a record id pairs as an Integer), 39 for a
    // pair INTERSECT, EXCEPT or DISTINCT cannot compare, 40 for a Kind.
    TEmberAOUnion(std::unique_ptr<TEmberAO> Left, std::unique_ptr<TEmberAO> Right, std::uint8_t Kind,
                  bool Corresponding, bool Distinct, const TETblFields* ByFields);

    std::uint8_t Kind = ukUnion;
    // Paired columns as the inputs' column indexes (into their Fields).
    std::vector<std::int32_t> LeftColumns;
    std::vector<std::int32_t> RightColumns;
    bool ReadingLeft = true;  // UNION still delivers the left input's rows

    void DoFirst() override;
    void DoNext() override;
    bool DoEof() override;

private:
    using Row = std::vector<TETblValue>;
    std::vector<Row> rightRows_;  // INTERSECT, EXCEPT: the right keys, sorted

    void SwitchToRight();
    void ReadRow(TEmberAO& Input, const std::vector<std::int32_t>& Columns, Row& Out);
    void LoadRightRows();
    // Moves the left input forward to the next row that belongs to the result.
    void SkipToResultRow();
};

// Compares two key values case-sensitively without copying them: NULLs
// equal each other and sort first (cmpEqual, cmpLess, cmpGreater).
std::uint8_t CompareKeyValues(const TETblValue& A, const TETblValue& B);

// The select-list columns of an operator as its reader sees them: the
// select list in order, else (a materialised operator, *) every visible column.
std::vector<std::int32_t> OutputColumns(TEmberAO& AO);

}  // namespace ember
