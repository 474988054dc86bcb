/*
 * Delivers the rows of two operators as one UNION, INTERSECT or EXCEPT. The constructor pairs the
 * inputs' columns and builds one output column per pair, whose SourceAO and FieldNo say which
 * input a value is read from. A UNION walks the left input to its end and then points those links
 * at the right one. The other kinds sort the right keys in memory and walk the left input,
 * stopping only at rows that belong to the result. DoFirst has to run before DoNext and DoEof,
 * since it sets up ReadingLeft or rightRows_. Duplicates are left to the result, which receives
 * DistinctFields.
 */
#include "sql/ETblAOUnion.h"

#include "engine/EmberTable.h"
#include "platform/SysUtils.h"
#include "storage/ETblError.h"
#include "storage/ETblValueOps.h"

#include <algorithm>

namespace ember {

namespace {

const std::string& ShownName(const TETblFieldLink& link) { return link.DisplayName.empty() ? link.Name : link.DisplayName; }

// A record id is an Integer as soon as it leaves its table.
std::uint8_t PairType(std::uint8_t type) { return type == rtl::ftAutoInc ? std::uint8_t{rtl::ftInteger} : type; }

// A borrowed view of a value, for comparing without copying its bytes (the
// paired values share their type, so nothing is converted in place).
TETblValue View(const TETblValue& v) {
    TETblValue out;
    // A value without data counts as NULL even if its flag is not set. The view points into v, so
    // it must not outlive it.
    if (v.IsNull || v.Data == nullptr) SetNullValue(out, v.DataType);
    else BorrowValue(out, v.DataType, v.Data, v.DataSize);
    return out;
}

// The first pair that differs decides: (1, 5) sorts before (2, 0). Both rows need the same length,
// which ReadRow ensures by giving every row one value per column pair.
std::uint8_t CompareKeys(const std::vector<TETblValue>& a, const std::vector<TETblValue>& b) {
    for (std::size_t i = 0; i < a.size(); ++i) {
        const std::uint8_t r = CompareKeyValues(a[i], b[i]);
        if (r != cmpEqual) return r;
    }
    return cmpEqual;
}

}  // namespace

std::uint8_t CompareKeyValues(const TETblValue& a, const TETblValue& b) {
    TETblValue x = View(a), y = View(b);
    // Folding the three NULL answers into equal, less and greater gives one consistent order,
    // which the sort and the binary search both depend on.
    switch (const std::uint8_t r = CompareValues(x, y, false, false)) {
    case cmpBothNull: return cmpEqual;
    case cmpFirstNull: return cmpLess;
    case cmpSecondNull: return cmpGreater;
    default: return r;
    }
}

std::vector<std::int32_t> OutputColumns(TEmberAO& ao) {
    if (!ao.SelectList.empty()) return ao.SelectList;
    std::vector<std::int32_t> out;
    for (std::int32_t i = 0; i < ao.FieldCount(); ++i)
        if (!ao.Fields[static_cast<std::size_t>(i)].Hidden) out.push_back(i);
    return out;
}

TEmberAOUnion::TEmberAOUnion(std::unique_ptr<TEmberAO> left, std::unique_ptr<TEmberAO> right, std::uint8_t kind,
                             bool corresponding, bool distinct, const TETblFields* byFields)
    : TEmberAO(std::move(left), std::move(right), std::string(), std::string()), Kind(kind) {
    if (Kind > ukExcept) throw ETblException(40, {static_cast<int>(Kind)});
    Materialized = false;
    // The parameters have been moved into the base class, so from here on the inputs are reached
    // through the children.
    TEmberAO& l = *LeftChild;
    TEmberAO& r = *RightChild;
    const std::vector<std::int32_t> leftOut = OutputColumns(l);
    const std::vector<std::int32_t> rightOut = OutputColumns(r);
    auto link = [&](std::int32_t i, TEmberAO& ao) -> TETblFieldLink& { return ao.Fields.at(static_cast<std::size_t>(i)); };
    // The first column of that name wins, ignoring case; -1 means there is none.
    auto findByName = [&](const std::vector<std::int32_t>& columns, TEmberAO& ao, const std::string& name) {
        for (const std::int32_t c : columns)
            if (rtl::SameText(ShownName(link(c, ao)), name)) return c;
        return std::int32_t{-1};
    };
    auto pair = [&](std::int32_t lc, std::int32_t rc) {
        LeftColumns.push_back(lc);
        RightColumns.push_back(rc);
    };
    if (byFields != nullptr) {
        if (byFields->empty()) throw ETblException(37, {0});
        // The name list sets the column order. A name that either input lacks forms no pair, and
        // error 36 follows only if no pair is left.
        for (const TETblSelectListItem& item : *byFields) {
            const std::int32_t lc = findByName(leftOut, l, item.FieldName);
            const std::int32_t rc = findByName(rightOut, r, item.FieldName);
            if (lc >= 0 && rc >= 0) pair(lc, rc);
        }
    } else if (!corresponding) {
        // Positional pairing needs as many columns on both sides.
        if (leftOut.size() != rightOut.size())
            throw ETblException(35, {static_cast<int>(leftOut.size()), static_cast<int>(rightOut.size())});
        for (std::size_t i = 0; i < leftOut.size(); ++i) pair(leftOut[i], rightOut[i]);
    } else {
        for (const std::int32_t lc : leftOut) {
            const std::int32_t rc = findByName(rightOut, r, ShownName(link(lc, l)));
            if (rc >= 0) pair(lc, rc);
        }
    }
    if (LeftColumns.empty()) throw ETblException(36, {0});

    // Only UNION ALL never compares rows, so it alone accepts column types that cannot be indexed.
    const bool compares = distinct || Kind != ukUnion;
    for (std::size_t i = 0; i < LeftColumns.size(); ++i) {
        const TETblFieldLink& a = link(LeftColumns[i], l);
        const TETblFieldLink& b = link(RightColumns[i], r);
        const std::uint8_t type = PairType(a.DataType);
        // A pair of different types is refused rather than left out.
        if (type != PairType(b.DataType)) throw ETblException(38, {ShownName(a), ShownName(b)});
        if (compares && !emIsIndexableFieldType(static_cast<rtl::TFieldType>(type)))
            throw ETblException(39, {ShownName(a), ShownName(b)});
        TETblFieldLink column;
        // The work table needs distinct field names (SELECT a AS x, b AS x).
        column.Name = UniqueLinkName(ShownName(a), Fields.size());
        column.DisplayName = column.Name;
        column.DataType = type;
        // Wide enough for the values of both inputs.
        column.Size = std::max(a.Size, b.Size);
        // The links start at the left input; SwitchToRight and DoFirst redirect them later.
        column.SourceAO = &l;
        column.FieldNo = LeftColumns[i];
        Fields.push_back(std::move(column));
        if (distinct) DistinctFields += (DistinctFields.empty() ? "" : ";") + Fields.back().Name;
    }
    Result->SetDistinctFields(DistinctFields);
}

// Fields, LeftColumns and RightColumns run in parallel, so index i means the same pair in all
// three.
void TEmberAOUnion::SwitchToRight() {
    ReadingLeft = false;
    for (std::size_t i = 0; i < Fields.size(); ++i) {
        Fields[i].SourceAO = RightChild.get();
        Fields[i].FieldNo = RightColumns[i];
    }
}

void TEmberAOUnion::ReadRow(TEmberAO& input, const std::vector<std::int32_t>& columns, Row& out) {
    out.resize(columns.size());
    for (std::size_t i = 0; i < columns.size(); ++i) {
        // Copies are requested because the right rows are kept while their input moves on.
        input.GetFieldValue(out[i], columns[i], true, true);
        // A record id compares as the Integer it is paired as.
        if (out[i].DataType == rtl::ftAutoInc) ConvertValue(out[i], rtl::ftInteger);
    }
}

void TEmberAOUnion::LoadRightRows() {
    // The right keys, sorted, so that each left row is looked up once.
    rightRows_.clear();
    TEmberAO& r = *RightChild;
    for (r.First(); !r.Eof(); r.Next()) {
        rightRows_.emplace_back();
        ReadRow(r, RightColumns, rightRows_.back());
    }
    // This must stay the same ordering that SkipToResultRow searches with. Equal rows may remain,
    // as only presence is asked for.
    std::sort(rightRows_.begin(), rightRows_.end(),
              [](const Row& a, const Row& b) { return CompareKeys(a, b) == cmpLess; });
}

// The current left row is tested first, so a caller that has already delivered it must call Next
// beforehand.
void TEmberAOUnion::SkipToResultRow() {
    TEmberAO& l = *LeftChild;
    Row key;
    for (; !l.Eof(); l.Next()) {
        ReadRow(l, LeftColumns, key);
        const bool found = std::binary_search(rightRows_.begin(), rightRows_.end(), key, [](const Row& a, const Row& b) {
            return CompareKeys(a, b) == cmpLess;
        });
        // With left rows 1, 2, 3 and right row 2, INTERSECT stops at 2 and EXCEPT at 1 and then 3.
        // With no right rows, INTERSECT runs to the end and EXCEPT keeps every row.
        if (found == (Kind == ukIntersect)) return;
    }
}

void TEmberAOUnion::DoFirst() {
    if (Kind == ukUnion) {
        // An earlier pass may have ended on the right input, so the links are set back to the
        // left.
        ReadingLeft = true;
        for (std::size_t i = 0; i < Fields.size(); ++i) {
            Fields[i].SourceAO = LeftChild.get();
            Fields[i].FieldNo = LeftColumns[i];
        }
        LeftChild->First();
        // An empty left input is left at once; otherwise DoEof would report the end before any
        // right row was seen.
        if (LeftChild->Eof()) {
            SwitchToRight();
            RightChild->First();
        }
        return;
    }
    LoadRightRows();
    LeftChild->First();
    SkipToResultRow();
}

void TEmberAOUnion::DoNext() {
    if (DoEof()) return;
    if (Kind == ukUnion) {
        if (!ReadingLeft) {
            RightChild->Next();
            return;
        }
        LeftChild->Next();
        if (LeftChild->Eof()) {
            SwitchToRight();
            RightChild->First();
        }
        return;
    }
    LeftChild->Next();
    SkipToResultRow();
}

bool TEmberAOUnion::DoEof() {
    // DoFirst and DoNext switch as soon as the left input ends, so its end is never taken for the
    // end of the UNION.
    if (Kind == ukUnion && !ReadingLeft) return RightChild->Eof();
    return LeftChild->Eof();
}

}  // namespace ember
