/*
 * Joins two inputs in memory and compiles FROM lists into trees of such joins. The constructor
 * fixes the key columns and their compare types; the first cursor call then runs Load, which reads
 * both inputs in full, keeping the columns that are needed, and BuildPairs turns them into pairs
 * of row numbers, with -1 for a missing partner. Position makes one pair current through curLeft_
 * and curRight_, and GetFieldValue reads the stored rows from there, also for the ON condition and
 * the filter. Keys, conditions, visible columns and any SortInMemory request must therefore be
 * settled before the first cursor call.
 */
#include "sql/ETblAOJoin.h"

#include "sql/ETblExpr.h"
#include "sql/ETblSQLSelect.h"

#include "platform/Exceptions.h"
#include "platform/SysUtils.h"
#include "storage/ETblError.h"
#include "engine/ETblIndexOrder.h"
#include "storage/ETblValueOps.h"

#include <algorithm>
#include <cstring>
#include <numeric>

namespace ember {

namespace {

bool IsDateKind(std::uint8_t type) {
    return type == rtl::ftDate || type == rtl::ftTime || type == rtl::ftDateTime;
}

// The type two key columns are compared in, as the comparison operators
// compare them (a text with a date as that date); 0 when they have none.
std::uint8_t KeyCompareType(std::uint8_t a, std::uint8_t b) {
    if (a == rtl::ftString && IsDateKind(b)) return b;
    if (b == rtl::ftString && IsDateKind(a)) return a;
    return ResultType(a, b);
}

bool IsIntegerKind(std::uint8_t type) {
    return type == rtl::ftSmallint || type == rtl::ftInteger || type == rtl::ftWord || type == rtl::ftLargeint ||
           type == rtl::ftAutoInc;
}

// A non-NULL value of an integer type as a number: the order of these
// numbers is the order the value compare gives (missing bytes read as 0).
std::int64_t IntegerOf(const TETblValue& v) {
    std::uint8_t bytes[8] = {};
    if (v.Data != nullptr && v.DataSize > 0)
        std::memcpy(bytes, v.Data, std::min<std::size_t>(sizeof bytes, static_cast<std::size_t>(v.DataSize)));
    // Each type is widened with its own signedness: the bytes FF FF give -1 as ftSmallint but
    // 65535 as ftWord.
    switch (v.DataType) {
    case rtl::ftSmallint: { std::int16_t x; std::memcpy(&x, bytes, 2); return x; }
    case rtl::ftWord: { std::uint16_t x; std::memcpy(&x, bytes, 2); return x; }
    case rtl::ftLargeint: { std::int64_t x; std::memcpy(&x, bytes, 8); return x; }
    default: { std::int32_t x; std::memcpy(&x, bytes, 4); return x; }
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// TEmberAOJoin

TEmberAOJoin::TEmberAOJoin(std::unique_ptr<TEmberAO> left, std::unique_ptr<TEmberAO> right, std::uint8_t joinType,
                           bool natural, const TETblFields& leftKeys, const TETblFields& rightKeys)
    : TEmberAO(std::move(left), std::move(right), std::string(), std::string()),
      JoinType(joinType),
      IsCross(joinType == jtCross),
      IsInner(joinType == jtInner),
      IsOuterJoin(joinType == jtLeft || joinType == jtRight || joinType == jtFull) {
    if (LeftChild == nullptr || RightChild == nullptr) throw ETblException(22, {0});
    if (!IsCross && !IsInner && !IsOuterJoin) throw rtl::Exception("Invalid join type " + std::to_string(joinType));
    // Keys are paired by position, and ResolveKeys indexes both lists with one counter, so unequal
    // lengths are refused here.
    if (!IsCross && !natural && leftKeys.size() != rightKeys.size())
        throw ETblException(6, {static_cast<int>(leftKeys.size()), static_cast<int>(rightKeys.size())});

    // One column per left column, then one per right column.
    left_.Columns = LeftChild->FieldCount();
    // The left count is also the offset of the right columns: with 3 left columns, the right
    // input's column 1 is column 4 of the join. The linking order below has to match this.
    right_.Columns = RightChild->FieldCount();
    LinkInputColumns(*LeftChild, false);
    LinkInputColumns(*RightChild, false);

    if (!IsCross) {
        if (natural) {
            for (std::int32_t j = 0; j < right_.Columns; ++j) {
                const std::int32_t own = left_.Columns + j;
                // Names are compared without regard to case, and each match becomes a key. With
                // left columns Id, Name and right columns Name, City, the pair is own column 1
                // with own column 2.
                for (std::int32_t i = 0; i < left_.Columns; ++i) {
                    if (!rtl::SameText(Fields[static_cast<std::size_t>(i)].Name,
                                       Fields[static_cast<std::size_t>(own)].Name))
                        continue;
                    LeftKeyColumns.push_back(i);
                    RightKeyColumns.push_back(own);
                    Fields[static_cast<std::size_t>(i)].Hidden = false;
                    Fields[static_cast<std::size_t>(own)].Hidden = false;
                    const std::string name = Fields[static_cast<std::size_t>(i)].Name;
                    std::vector<std::int32_t> ignored;
                    // The indexes found are thrown away. The calls are made because naming a
                    // column reveals it further down, so that a join below keeps it when it loads.
                    LeftChild->FindFields(name, "", true, ignored, false);
                    RightChild->FindFields(name, "", true, ignored, false);
                }
            }
            // A natural join without a shared column name is an error; it does not turn into a
            // cross join.
            if (LeftKeyColumns.empty()) throw ETblException(22, {0});
        } else {
            ResolveKeys(leftKeys, rightKeys);
        }
        // keyTypes_ runs parallel to the two key column lists. BuildPairs takes an empty keyTypes_
        // to mean a join without keys, as for a cross join or an inner join given no equalities.
        for (std::size_t k = 0; k < LeftKeyColumns.size(); ++k) {
            const TETblFieldLink& a = Fields[static_cast<std::size_t>(LeftKeyColumns[k])];
            const TETblFieldLink& b = Fields[static_cast<std::size_t>(RightKeyColumns[k])];
            const std::uint8_t type = KeyCompareType(a.DataType, b.DataType);
            if (type == 0) throw ETblException(26, {a.Name, b.Name});
            keyTypes_.push_back(type);
        }
        // The empty test matters because all_of is true for an empty range.
        intKeys_ = !keyTypes_.empty() && std::all_of(keyTypes_.begin(), keyTypes_.end(), IsIntegerKind);
    }
    // Has to follow the natural matching, which relies on equal names in both inputs.
    MakeUniqueFieldNames();
    MustMaterialize = false;
    Materialized = false;
}

// Turns each pair of key items into one left and one right column of the join, whichever way round
// the equality was written.
void TEmberAOJoin::ResolveKeys(const TETblFields& leftKeys, const TETblFields& rightKeys) {
    // Where an item is found: the count in each input and the first index.
    struct Found {
        int inLeft = 0, inRight = 0;
        std::int32_t left = -1, right = -1;
    };
    // Both inputs are searched for each item, so that the caller can tell a swapped pair from a
    // missing or ambiguous name. Right indexes are shifted into the join's own numbering.
    auto find = [&](const TETblSelectListItem& item) {
        Found f;
        std::vector<std::int32_t> l, r;
        f.inLeft = LeftChild->FindFields(item.FieldName, item.TableName, true, l, false);
        f.inRight = RightChild->FindFields(item.FieldName, item.TableName, true, r, false);
        if (!l.empty()) f.left = l[0];
        if (!r.empty()) f.right = left_.Columns + r[0];
        return f;
    };
    for (std::size_t i = 0; i < leftKeys.size(); ++i) {
        const TETblSelectListItem& a = leftKeys[i];
        const TETblSelectListItem& b = rightKeys[i];
        const Found fa = find(a);
        const Found fb = find(b);
        std::int32_t l = -1, r = -1;
        // A name may occur in both inputs and still resolve: with USING (Id) both items are Id,
        // each found once on each side, and this branch takes the left one from the left and the
        // right one from the right.
        if (fa.inLeft == 1 && fb.inRight == 1) {
            l = fa.left;
            r = fb.right;
        } else if (fa.inRight == 1 && fb.inLeft == 1) {
            // Written the other way round: the pair is swapped.
            l = fb.left;
            r = fa.right;
        } else {
            // Error 20 or 21 means that the first or second item is missing or ambiguous over both
            // inputs together. If each is found exactly once, both lie in the same input, which is
            // error 27.
            const int countA = fa.inLeft + fa.inRight;
            const int countB = fb.inLeft + fb.inRight;
            if (countA != 1) throw ETblException(20, {a.TableName, a.FieldName, static_cast<int>(i), countA});
            if (countB != 1) throw ETblException(21, {b.TableName, b.FieldName, static_cast<int>(i), countB});
            const std::int32_t na = fa.inLeft == 1 ? fa.left : fa.right;
            const std::int32_t nb = fb.inLeft == 1 ? fb.left : fb.right;
            throw ETblException(27, {a.FieldName, b.FieldName, na, nb});
        }
        // Key columns are made visible, as in the natural case.
        for (std::int32_t own : {l, r}) Fields[static_cast<std::size_t>(own)].Hidden = false;
        LeftKeyColumns.push_back(l);
        RightKeyColumns.push_back(r);
    }
}

// Replaces a held condition instead of adding to it; null or empty removes it.
void TEmberAOJoin::SetJoinCondition(std::unique_ptr<TETblExpression> condition) {
    if (condition == nullptr || condition->IsEmpty()) {
        joinCondition_.reset();
        return;
    }
    // A condition the join cannot evaluate is refused now, with its text in the error, and the
    // held one stays in place.
    if (!condition->Root->IsApplicableTo(this)) {
        std::string text;
        condition->GetText(this, text);
        throw ETblException(1069, {text});
    }
    joinCondition_ = std::move(condition);
}

// Must run before Load: ColumnsRead recognises a column reference by its being bound to this join,
// and an unbound one would leave its column unread.
void TEmberAOJoin::OpenOwn() {
    if (joinCondition_ != nullptr) joinCondition_->BindSource(this);
}

namespace {

// Marks the columns of Row that field references of Node bound to Row read.
void MarkReferences(TETblExprNode* node, const TETblRowSource* row, std::vector<bool>& read) {
    if (node == nullptr) return;
    // The source is checked because an index bound to some other row source counts that source's
    // columns, not the join's.
    if (auto* field = dynamic_cast<TETblExprNodeField*>(node))
        if (field->Source == row && field->FieldIndex >= 0 && static_cast<std::size_t>(field->FieldIndex) < read.size())
            read[static_cast<std::size_t>(field->FieldIndex)] = true;
    for (auto& child : node->Children) MarkReferences(child.get(), row, read);
}

}  // namespace

std::vector<bool> TEmberAOJoin::ColumnsRead() {
    // A column that an operator above names is visible here (naming a
    // column reveals it down the tree); a hidden one is read only as a key
    // or by the expressions bound to the join itself: its conditions and its
    // computed columns. The others are never read, so they are not copied:
    // a BLOB nothing names stays in its table.
    std::vector<bool> read(Fields.size(), false);
    for (std::size_t i = 0; i < Fields.size(); ++i) read[i] = !Fields[i].Hidden;
    for (const std::int32_t k : LeftKeyColumns) read[static_cast<std::size_t>(k)] = true;
    for (const std::int32_t k : RightKeyColumns) read[static_cast<std::size_t>(k)] = true;
    // A sort column missed here would get no slot, PairValue would report it as NULL in each row,
    // and the sort would see nothing but ties.
    for (const std::int32_t k : sortColumns_) read[static_cast<std::size_t>(k)] = true;
    for (TETblExpression* e : {Filter.get(), joinCondition_.get()})
        if (e != nullptr) MarkReferences(e->Root.get(), this, read);
    for (const TETblFieldLink& link : Fields)
        if (link.Expression != nullptr) MarkReferences(link.Expression->Root.get(), this, read);
    return read;
}

// Reads one input from start to end into flat arrays: Values has Stored entries per row, Keys and
// IntKeys one per key column, NullKey one. A row is thus found by multiplying its number by that
// width.
void TEmberAOJoin::ReadSide(TEmberAO& child, bool isLeft, TSide& side, const std::vector<bool>& read) {
    const std::vector<std::int32_t>& keyColumns = isLeft ? LeftKeyColumns : RightKeyColumns;
    const std::int32_t offset = isLeft ? 0 : left_.Columns;
    side.Values.clear();
    side.Keys.clear();
    side.IntKeys.clear();
    side.NullKey.clear();
    side.Rows = 0;
    // Slot maps an input column to its place within a stored row, -1 if not kept. With 4 columns
    // of which 1 and 3 are read, it becomes -1, 0, -1, 1 with Stored 2, and column 3 of row 5 is
    // Values[11].
    side.Slot.assign(static_cast<std::size_t>(side.Columns), -1);
    side.Stored = 0;
    std::vector<std::int32_t> stored;  // the child's columns read, in slot order
    for (std::int32_t c = 0; c < side.Columns; ++c)
        if (read[static_cast<std::size_t>(offset + c)]) {
            side.Slot[static_cast<std::size_t>(c)] = side.Stored++;
            stored.push_back(c);
        }
    TETblValue value;
    child.First();
    // Other inputs are not asked, since counting can be costly: a filtered join evaluates its
    // filter on each pair to answer. A negative count is taken as 0, as it would otherwise become
    // a huge size.
    if (child.IsTableOperator) {
        // A stored table knows its rows once positioned: the rows go into
        // memory made once, not moved again at each growth.
        const auto rows = static_cast<std::size_t>(std::max(child.RecordCount(), 0));
        side.Values.reserve(rows * static_cast<std::size_t>(side.Stored));
        side.Keys.reserve(rows * keyColumns.size());
        if (intKeys_) side.IntKeys.reserve(rows * keyColumns.size());
        side.NullKey.reserve(rows);
    }
    while (!child.Eof()) {
        for (const std::int32_t c : stored) {
            // Copied, because the input's row is gone after the next step.
            child.GetFieldValue(value, c, true, true);
            side.Values.push_back(std::move(value));
            // The value has just been moved from, so it is reset before it is filled again.
            ClearValue(value);
        }
        bool nullKey = false;
        const std::size_t rowStart = static_cast<std::size_t>(side.Rows) * static_cast<std::size_t>(side.Stored);
        for (std::size_t k = 0; k < keyColumns.size(); ++k) {
            // Key columns are always read.
            TETblValue& stored =
                side.Values[rowStart + static_cast<std::size_t>(side.Slot[static_cast<std::size_t>(keyColumns[k] - offset)])];
            TETblValue key;
            if (stored.IsNull) {
                // A NULL key still takes its place in Keys; skipping it would shift the keys of
                // the rows that follow.
                CopyValue(stored, key);
                nullKey = true;
            } else {
                // The key borrows the row's bytes, which stay where they are
                // while the side holds its rows; a conversion makes its own.
                BorrowValue(key, stored.DataType, stored.Data, stored.DataSize);
                // Converting to the common type once per row spares the comparisons from doing it.
                // A value that cannot be converted, such as a text that is no date against a date
                // key, fails the join with error 26 and is not treated as a mismatch.
                try {
                    ConvertValue(key, keyTypes_[k]);
                } catch (const rtl::Exception&) {
                    throw ETblException(26, {Fields[static_cast<std::size_t>(LeftKeyColumns[k])].Name,
                                             Fields[static_cast<std::size_t>(RightKeyColumns[k])].Name});
                }
            }
            // The 0 for a NULL is just a filler to keep the width: BuildPairs leaves out rows
            // marked in NullKey before it compares keys.
            if (intKeys_) side.IntKeys.push_back(key.IsNull ? 0 : IntegerOf(key));
            side.Keys.push_back(std::move(key));
        }
        side.NullKey.push_back(nullKey);
        ++side.Rows;
        child.Next();
    }
}

// Compares two key rows column by column and gives -1, 0 or 1 at the first difference: (1, 5)
// against (1, 7) is -1. Both rows may come from the same side, as they do while sorting. Rows with
// a NULL key must not be passed.
int TEmberAOJoin::CompareKeyRows(TSide& a, std::int32_t rowA, TSide& b, std::int32_t rowB) {
    const std::size_t n = keyTypes_.size();
    if (intKeys_) {
        const std::int64_t* x = a.IntKeys.data() + static_cast<std::size_t>(rowA) * n;
        const std::int64_t* y = b.IntKeys.data() + static_cast<std::size_t>(rowB) * n;
        for (std::size_t k = 0; k < n; ++k)
            if (x[k] != y[k]) return x[k] < y[k] ? -1 : 1;
        return 0;
    }
    for (std::size_t k = 0; k < n; ++k) {
        // Both are non-NULL values of the key's common type: nothing is converted.
        const std::uint8_t r = CompareValues(a.Keys[static_cast<std::size_t>(rowA) * n + k],
                                             b.Keys[static_cast<std::size_t>(rowB) * n + k], false, false);
        if (r == cmpLess) return -1;
        // An answer that is neither less nor equal counts as greater.
        if (r != cmpEqual) return 1;
    }
    return 0;
}

// Evaluates the condition on the current pair, so the caller has to set curLeft_ and curRight_
// first. NULL counts as not passing, and a result that is not Boolean raises 47.
bool TEmberAOJoin::RowPasses(TETblExpression* condition) {
    const TETblValue& v = condition->Evaluate();
    if (v.DataType != rtl::ftBoolean) throw ETblException(47, {static_cast<int>(v.DataType)});
    return !v.IsNull && v.Data != nullptr && v.DataSize >= 1 && v.Data[0] != 0;
}

// Works out which rows go together. Filter plays no part here; it is applied later, when the pairs
// are walked or sorted.
void TEmberAOJoin::BuildPairs() {
    pairs_.clear();
    lazyCross_ = false;
    const bool keepLeft = JoinType == jtLeft || JoinType == jtFull;
    const bool keepRight = JoinType == jtRight || JoinType == jtFull;
    // The candidate rows are made current first, because the ON condition reads its columns
    // through GetFieldValue.
    auto matches = [&](std::int32_t l, std::int32_t r) {
        if (joinCondition_ == nullptr) return true;
        curLeft_ = l;
        curRight_ = r;
        LeftIsNull = false;
        RightIsNull = false;
        return RowPasses(joinCondition_.get());
    };
    // Each left row meets each right row, so the pairs are counted and not stored; Position
    // computes them from the index. Outer joins are kept out because they may need pairs with a
    // missing partner, for instance when the right input is empty.
    if (keyTypes_.empty() && joinCondition_ == nullptr && !IsOuterJoin) {
        lazyCross_ = true;
        // Widened before multiplying: 100000 by 100000 rows does not fit in 32 bits.
        pairCount_ = static_cast<std::int64_t>(left_.Rows) * right_.Rows;
        return;
    }
    std::vector<bool> rightMatched(static_cast<std::size_t>(right_.Rows), false);
    // Without keys each combination has to be tried against the ON condition.
    if (keyTypes_.empty()) {
        for (std::int32_t l = 0; l < left_.Rows; ++l) {
            bool any = false;
            for (std::int32_t r = 0; r < right_.Rows; ++r) {
                if (!matches(l, r)) continue;
                pairs_.emplace_back(l, r);
                any = true;
                rightMatched[static_cast<std::size_t>(r)] = true;
            }
            // A left row without a match is emitted once with -1, which makes its right columns
            // read as NULL.
            if (!any && keepLeft) pairs_.emplace_back(l, -1);
        }
    } else {
        // Sort-merge over the rows whose keys have no NULL; the others
        // never match and, NULL being the smallest key, come first.
        std::vector<std::int32_t> ls, rs;
        for (std::int32_t l = 0; l < left_.Rows; ++l) {
            if (!left_.NullKey[static_cast<std::size_t>(l)]) ls.push_back(l);
            else if (keepLeft) pairs_.emplace_back(l, -1);
        }
        // Right rows with a NULL key are not marked as matched, so the last loop adds them where
        // the join keeps unmatched right rows.
        for (std::int32_t r = 0; r < right_.Rows; ++r)
            if (!right_.NullKey[static_cast<std::size_t>(r)]) rs.push_back(r);
        // Stable sorting keeps rows with equal keys in their input order, so the pairs of one key
        // come out by left row and then by right row.
        std::stable_sort(ls.begin(), ls.end(),
                         [&](std::int32_t x, std::int32_t y) { return CompareKeyRows(left_, x, left_, y) < 0; });
        std::stable_sort(rs.begin(), rs.end(),
                         [&](std::int32_t x, std::int32_t y) { return CompareKeyRows(right_, x, right_, y) < 0; });
        std::size_t i = 0, j = 0;
        // An exhausted side counts as the greater one, so the loop drains what remains of the
        // other.
        while (i < ls.size() || j < rs.size()) {
            int c;
            if (i >= ls.size()) c = 1;
            else if (j >= rs.size()) c = -1;
            else c = CompareKeyRows(left_, ls[i], right_, rs[j]);
            if (c < 0) {
                // The right keys still ahead are greater than this one, so the left row can have
                // no partner.
                if (keepLeft) pairs_.emplace_back(ls[i], -1);
                ++i;
                continue;
            }
            if (c > 0) {
                ++j;  // unmatched right rows are added at the end
                continue;
            }
            // Equal keys are handled as whole runs, since each row of one run must meet each row
            // of the other: two left and three right rows with key 3 give six candidates.
            // Advancing row by row would lose some of them.
            std::size_t i2 = i + 1, j2 = j + 1;
            while (i2 < ls.size() && CompareKeyRows(left_, ls[i], left_, ls[i2]) == 0) ++i2;
            while (j2 < rs.size() && CompareKeyRows(right_, rs[j], right_, rs[j2]) == 0) ++j2;
            for (std::size_t a = i; a < i2; ++a) {
                bool any = false;
                for (std::size_t b = j; b < j2; ++b) {
                    if (!matches(ls[a], rs[b])) continue;
                    pairs_.emplace_back(ls[a], rs[b]);
                    any = true;
                    rightMatched[static_cast<std::size_t>(rs[b])] = true;
                }
                // Equal keys alone are no match: if the ON condition rejects the whole run, the
                // left row still appears with NULLs.
                if (!any && keepLeft) pairs_.emplace_back(ls[a], -1);
            }
            i = i2;
            j = j2;
        }
    }
    // Collects right rows that had a NULL key, found no equal key or were rejected by the ON
    // condition.
    if (keepRight)
        for (std::int32_t r = 0; r < right_.Rows; ++r)
            if (!rightMatched[static_cast<std::size_t>(r)]) pairs_.emplace_back(-1, r);
    pairCount_ = static_cast<std::int64_t>(pairs_.size());
}

// Runs once, from whichever cursor call comes first; later calls return at once. After a failure,
// the next call reads both inputs again from the start.
void TEmberAOJoin::Load() {
    if (loaded_) return;
    try {
        // Decided once for both sides: a column that becomes visible after this point has no
        // stored values.
        const std::vector<bool> read = ColumnsRead();
        ReadSide(*LeftChild, true, left_, read);
        ReadSide(*RightChild, false, right_, read);
        // The rows are in: the ON condition reads them while the pairs are made.
        loaded_ = true;
        BuildPairs();
        if (!sortColumns_.empty()) SortPairs();
    } catch (...) {
        // Nothing half-read is ever delivered.
        loaded_ = false;
        sorted_ = false;
        pairs_.clear();
        pairCount_ = 0;
        throw;
    }
    position_ = 0;
}

// Makes pair number index current. The index must lie from 0 to below pairCount_, which also keeps
// the division from meeting an empty right side.
void TEmberAOJoin::Position(std::int64_t index) {
    if (lazyCross_) {
        // The right row varies fastest: with 3 right rows, index 7 is left row 2 and right row 1.
        curLeft_ = static_cast<std::int32_t>(index / right_.Rows);
        curRight_ = static_cast<std::int32_t>(index % right_.Rows);
    } else {
        curLeft_ = pairs_[static_cast<std::size_t>(index)].first;
        curRight_ = pairs_[static_cast<std::size_t>(index)].second;
    }
    LeftIsNull = curLeft_ < 0;
    RightIsNull = curRight_ < 0;
}

// Moves forward from position_ to the first pair that passes the filter. Sorted pairs need no
// test, because SortPairs has dropped the rejected ones.
void TEmberAOJoin::SkipRejected() {
    if (sorted_) {
        // Past the end the cursor stays on the last pair, as a result
        // table's does: a grouping reads its last group there.
        if (position_ < pairCount_) Position(position_);
        return;
    }
    for (; position_ < pairCount_; ++position_) {
        // Comes before the test, as the filter reads the current pair.
        Position(position_);
        if (Filter == nullptr || RowPasses(Filter.get())) return;
    }
    // Past the end there is no current row, so the stored columns read as NULL.
    curLeft_ = -1;
    curRight_ = -1;
}

void TEmberAOJoin::DoFirst() {
    Load();
    position_ = 0;
    SkipRejected();
}

void TEmberAOJoin::DoNext() {
    Load();
    // Keeps position_ from passing pairCount_, so that StepBack from the end lands on the last
    // pair.
    if (position_ >= pairCount_) return;
    ++position_;
    SkipRejected();
}

bool TEmberAOJoin::DoEof() {
    Load();
    return position_ >= pairCount_;
}

std::int32_t TEmberAOJoin::DoRecordCount() {
    Load();
    std::int64_t count = pairCount_;
    if (Filter != nullptr && !sorted_) {
        // Counting evaluates the filter on each pair and so moves the current row; the place is
        // remembered and restored, since the caller may be in the middle of a scan.
        const std::int64_t at = position_;
        count = 0;
        for (std::int64_t k = 0; k < pairCount_; ++k) {
            Position(k);
            if (RowPasses(Filter.get())) ++count;
        }
        if (at < pairCount_) Position(at);
    }
    // A cross join can have more pairs than the return type holds, so the count stops at the
    // largest 32-bit value.
    return static_cast<std::int32_t>(std::min<std::int64_t>(count, INT32_MAX));
}

// Accepts or refuses a sort request; the sorting itself happens in Load. After a refusal the
// caller has to sort through the result table. Joins without keys and joins already loaded refuse.
bool TEmberAOJoin::SortInMemory(const std::vector<std::int32_t>& columns) {
    if (keyTypes_.empty() || loaded_ || columns.empty()) return false;
    for (const std::int32_t c : columns) {
        if (c < 0 || c >= FieldCount()) return false;
        const TETblFieldLink& link = Fields[static_cast<std::size_t>(c)];
        const bool plain = link.SourceDataset == nullptr && link.Expression == nullptr &&
                           (link.SourceAO == LeftChild.get() || link.SourceAO == RightChild.get());
        // The types whose order as values is the order of their stored keys.
        switch (link.DataType) {
        case rtl::ftString:
        case rtl::ftSmallint:
        case rtl::ftInteger:
        case rtl::ftWord:
        case rtl::ftLargeint:
        case rtl::ftAutoInc: break;
        // One column of another type refuses the whole request, so the order is never half
        // applied.
        default: return false;
        }
        if (!plain || link.SourceAO == nullptr) return false;
    }
    // Stored after the checks, so a refused request leaves the join as it was. ColumnsRead and
    // SortPairs pick the list up from here.
    sortColumns_ = columns;
    return true;
}

// Finds a stored value for a pair of row numbers without moving the current pair. Null stands for
// SQL NULL, a missing partner or a column that was not kept; otherwise the pointer leads into the
// side's own storage and must not be freed.
TETblValue* TEmberAOJoin::PairValue(std::int32_t column, std::int32_t left, std::int32_t right) {
    const TETblFieldLink& link = Fields[static_cast<std::size_t>(column)];
    const bool fromLeft = link.SourceAO == LeftChild.get();
    TSide& side = fromLeft ? left_ : right_;
    const std::int32_t row = fromLeft ? left : right;
    if (row < 0 || row >= side.Rows || link.FieldNo < 0 || link.FieldNo >= side.Columns) return nullptr;
    const std::int32_t slot = side.Slot[static_cast<std::size_t>(link.FieldNo)];
    if (slot < 0) return nullptr;
    TETblValue& v = side.Values[static_cast<std::size_t>(row) * static_cast<std::size_t>(side.Stored) +
                                static_cast<std::size_t>(slot)];
    return v.IsNull ? nullptr : &v;
}

void TEmberAOJoin::SortPairs() {
    // The pairs that pass, in the order the join delivers them, then sorted
    // the way an index built over them in that order sorts them.
    std::vector<std::pair<std::int32_t, std::int32_t>> passing;
    for (std::int64_t k = 0; k < pairCount_; ++k) {
        Position(k);
        // While the pairs are computed and not stored, pairs_ is empty, so the pair is taken from
        // the current rows.
        if (Filter == nullptr || RowPasses(Filter.get())) passing.push_back(lazyCross_ ? std::make_pair(curLeft_, curRight_)
                                                                                         : pairs_[static_cast<std::size_t>(k)]);
    }
    // The sort numbers its items with 32-bit integers.
    if (passing.size() > static_cast<std::size_t>(INT32_MAX)) throw rtl::Exception("Too many joined rows to group");
    const auto n = static_cast<std::int32_t>(passing.size());
    // Each sort column's values are ranked once within their side (NULL
    // lowest, equal values sharing a rank): the sort then compares numbers,
    // and every comparison answers as comparing the values would, so the
    // order is the same.
    const std::size_t columns = sortColumns_.size();
    // Example for one column: rows b, NULL, a, b sort as NULL, a, b, b and get the ranks 2, 0, 1,
    // 2 in row order.
    std::vector<std::vector<std::int32_t>> ranks(columns);
    std::vector<bool> fromLeft(columns);
    for (std::size_t c = 0; c < columns; ++c) {
        fromLeft[c] = Fields[static_cast<std::size_t>(sortColumns_[c])].SourceAO == LeftChild.get();
        const std::int32_t rows = fromLeft[c] ? left_.Rows : right_.Rows;
        const auto valueOf = [&](std::int32_t row) {
            return fromLeft[c] ? PairValue(sortColumns_[c], row, -1) : PairValue(sortColumns_[c], -1, row);
        };
        const auto compare = [](TETblValue* a, TETblValue* b) {
            // Two NULLs give 0 and a NULL against a value gives -1, which puts NULLs first.
            if (a == nullptr || b == nullptr) return (a == nullptr ? 0 : 1) - (b == nullptr ? 0 : 1);
            std::uint8_t r;
            if (a->DataType == b->DataType) {
                r = CompareValues(*a, *b, false, false);  // nothing to convert
            } else {
                // Values of differing types are compared as copies, so that a conversion cannot
                // change what is stored.
                TETblValue x(*a), y(*b);
                r = CompareValues(x, y, false, false);
            }
            return r == cmpLess ? -1 : (r == cmpEqual ? 0 : 1);
        };
        std::vector<std::int32_t> order(static_cast<std::size_t>(rows));
        std::iota(order.begin(), order.end(), 0);
        // An unstable sort will do, because equal values share a rank and their order among
        // themselves is lost anyway.
        std::sort(order.begin(), order.end(),
                  [&](std::int32_t x, std::int32_t y) { return compare(valueOf(x), valueOf(y)) < 0; });
        std::vector<std::int32_t>& rank = ranks[c];
        rank.assign(static_cast<std::size_t>(rows), 0);
        std::int32_t next = 0;
        for (std::size_t i = 0; i < order.size(); ++i) {
            TETblValue* v = valueOf(order[i]);
            if (v == nullptr) continue;  // NULL: rank 0
            // The first value that is not NULL takes rank 1 without a comparison, as it may have
            // nothing before it; from then on the rank grows when the value changes.
            if (next == 0 || compare(valueOf(order[i - 1]), v) != 0) ++next;
            rank[static_cast<std::size_t>(order[i])] = next;
        }
    }
    const auto rankOf = [&](std::size_t c, std::int32_t item) {
        const auto& [left, right] = passing[static_cast<std::size_t>(item)];
        const std::int32_t row = fromLeft[c] ? left : right;
        // The rank fits that of a stored NULL, so rows without a partner and rows with a NULL
        // value fall into one group.
        return row < 0 ? 0 : ranks[c][static_cast<std::size_t>(row)];  // no partner: NULL
    };
    std::vector<std::int32_t> order(passing.size());
    std::iota(order.begin(), order.end(), 0);
    // The sort compares items against a chosen pivot. Its ranks are copied, so they hold while
    // item numbers are being moved about.
    std::vector<std::int32_t> pivot(columns);
    const auto compare = [&](std::int32_t item) {
        for (std::size_t c = 0; c < columns; ++c) {
            const std::int32_t a = rankOf(c, item);
            if (a != pivot[c]) return a < pivot[c] ? -1 : 1;
        }
        return 0;
    };
    const auto setPivot = [&](std::int32_t item) {
        for (std::size_t c = 0; c < columns; ++c) pivot[c] = rankOf(c, item);
    };
    // Rearranges the item numbers in order; the pairs themselves are put in place afterwards.
    // Fewer than two need no sorting.
    if (n > 1) emIndexSort(order.data(), n, 0, n - 1, setPivot, compare, "TEmberAOJoin");
    pairs_.clear();
    pairs_.reserve(passing.size());
    for (const std::int32_t k : order) pairs_.push_back(passing[static_cast<std::size_t>(k)]);
    lazyCross_ = false;
    pairCount_ = static_cast<std::int64_t>(pairs_.size());
    // From here on the filter is not evaluated again, since pairs_ holds just the pairs that
    // passed.
    sorted_ = true;
}

// Goes to the neighbouring pair without testing the filter, which fits sorted pairs, as they have
// all passed. At the first pair, or before loading, it does nothing.
void TEmberAOJoin::StepBack() {
    if (!loaded_ || position_ <= 0) return;
    --position_;
    Position(position_);
}

void TEmberAOJoin::GetFieldValue(TETblValue& value, std::int32_t index, bool copy, bool allowHidden) {
    if (index >= 0 && index < FieldCount()) {
        const TETblFieldLink& link = Fields[static_cast<std::size_t>(index)];
        const bool fromLeft = LeftChild != nullptr && link.SourceAO == LeftChild.get();
        const bool fromRight = RightChild != nullptr && link.SourceAO == RightChild.get();
        if (link.SourceDataset == nullptr && link.Expression == nullptr && (fromLeft || fromRight)) {
            // Reading a hidden column needs the caller's explicit leave; key comparison in a
            // grouping above asks for it.
            if (link.Hidden && !allowHidden) throw ETblException(16, {TableName, index});
            const TSide& side = fromLeft ? left_ : right_;
            const std::int32_t row = fromLeft ? curLeft_ : curRight_;
            // Covers the missing side of an outer join and the place past the end; the NULL still
            // carries the column's type.
            if (!loaded_ || row < 0 || row >= side.Rows) {
                SetNullValue(value, link.DataType);
                return;
            }
            const std::int32_t slot = link.FieldNo >= 0 && link.FieldNo < side.Columns
                                          ? side.Slot[static_cast<std::size_t>(link.FieldNo)]
                                          : -1;
            // A column that was not kept has no bytes to return, so the caller gets a default
            // value instead of a neighbouring column's.
            if (slot < 0) {
                CopyValue(TETblValue(), value);
                return;
            }
            const TETblValue& held = side.Values[static_cast<std::size_t>(row) * static_cast<std::size_t>(side.Stored) +
                                                 static_cast<std::size_t>(slot)];
            // The rows stay where they are until the join is read again.
            if (!copy && !held.IsNull) BorrowValue(value, held.DataType, held.Data, held.DataSize);
            else CopyValue(held, value);
            return;
        }
    }
    TEmberAO::GetFieldValue(value, index, copy, allowHidden);
}

// ---------------------------------------------------------------------------
// Compiling FROM lists

namespace {

using TBaseCompiler = std::function<std::unique_ptr<TEmberAO>(const TETblTableReference&)>;

// Declared ahead because the two functions call each other, once per level of nested joins.
std::unique_ptr<TEmberAO> CompileReference(TETblTableReference& ref, TETblExpression* where,
                                           const TBaseCompiler& compileBase);

std::unique_ptr<TEmberAO> CompileJoin(TETblTableReference& ref, TETblExpression* where,
                                      const TBaseCompiler& compileBase) {
    if (ref.Left == nullptr || ref.Right == nullptr) throw ETblException(1004);
    // The inputs are compiled first, since finding the join keys means looking names up in
    // finished operators.
    std::unique_ptr<TEmberAO> left = CompileReference(*ref.Left, where, compileBase);
    std::unique_ptr<TEmberAO> right = CompileReference(*ref.Right, where, compileBase);
    const bool outer = ref.JoinType == jtLeft || ref.JoinType == jtRight || ref.JoinType == jtFull;
    TETblFields leftKeys, rightKeys;
    // Natural and cross joins pass empty key lists: the constructor finds the natural keys itself,
    // and a cross join has none.
    if (!ref.Natural && ref.JoinType != jtCross) {
        if (!ref.UsingFields.empty()) {
            // Each name must be one column of each side.
            for (const std::string& name : ref.UsingFields) {
                // The name carries no table, and the same item goes into both lists, to be looked
                // up once on each side.
                TETblSelectListItem item;
                item.FieldName = name;
                leftKeys.push_back(item);
                rightKeys.push_back(std::move(item));
            }
        } else {
            if (ref.OnCondition != nullptr) ref.OnCondition->ExtractJoinFields(left.get(), right.get(), leftKeys, rightKeys);
            // A WHERE equality filters the joined rows: only for an inner
            // join is that the same as matching on it.
            if (!outer && where != nullptr) where->ExtractJoinFields(left.get(), right.get(), leftKeys, rightKeys);
        }
    }
    auto join = std::make_unique<TEmberAOJoin>(std::move(left), std::move(right), ref.JoinType, ref.Natural,
                                               leftKeys, rightKeys);
    if (ref.OnCondition != nullptr && !ref.OnCondition->IsEmpty()) {
        // For an outer join the ON condition decides what matches: a rejected left row of a left
        // join must still appear with NULLs, and a filter on the joined rows would remove it. For
        // the other joins filtering gives the same rows, so the condition is handed out over the
        // tree.
        if (outer) {
            // The condition is moved out of the reference, so the same FROM tree cannot be
            // compiled a second time with the same result.
            join->SetJoinCondition(std::move(ref.OnCondition));
        } else {
            ref.OnCondition->DistributeConditions(join.get());
            // Whatever could not be placed anywhere in the tree is an error; dropping it would
            // return too many rows.
            if (!ref.OnCondition->IsEmpty()) {
                std::string text;
                ref.OnCondition->GetText(join.get(), text);
                throw ETblException(1069, {text});
            }
        }
    }
    return join;
}

std::unique_ptr<TEmberAO> CompileReference(TETblTableReference& ref, TETblExpression* where,
                                           const TBaseCompiler& compileBase) {
    if (!ref.IsJoin) return compileBase(ref);
    return CompileJoin(ref, where, compileBase);
}

}  // namespace

// Tables separated by commas are joined from the left: a, b, c becomes a with b, and that result
// with c.
std::unique_ptr<TEmberAO> CompileFromList(std::vector<std::unique_ptr<TETblTableReference>>& fromList,
                                          TETblExpression* where, const TBaseCompiler& compileBase) {
    if (fromList.empty() || fromList[0] == nullptr) throw ETblException(1004);
    // Compiling, finding columns and freeing the tree recurse once per
    // join: a bound on the tables keeps a hostile statement off the end of
    // the stack (and every table is read into memory besides).
    std::size_t tables = 0;
    // Walks the references with a list of its own and not by recursion, since the nesting depth is
    // not yet known to be within bounds.
    std::vector<const TETblTableReference*> pending;
    for (const auto& ref : fromList) pending.push_back(ref.get());
    while (!pending.empty()) {
        const TETblTableReference* ref = pending.back();
        pending.pop_back();
        if (ref == nullptr) continue;
        if (!ref->IsJoin) ++tables;
        // A plain table may add null links here, which are skipped when taken out.
        pending.push_back(ref->Left.get());
        pending.push_back(ref->Right.get());
        if (tables > MaxJoinedTables)
            throw rtl::Exception("Too many tables in the FROM clause: at most " + std::to_string(MaxJoinedTables));
    }
    std::unique_ptr<TEmberAO> root = CompileReference(*fromList[0], where, compileBase);
    for (std::size_t i = 1; i < fromList.size(); ++i) {
        if (fromList[i] == nullptr) throw ETblException(1004);
        std::unique_ptr<TEmberAO> right = CompileReference(*fromList[i], where, compileBase);
        TETblFields leftKeys, rightKeys;
        // An equality in WHERE between the new table and those already joined becomes a key. With
        // a.x = c.x, tables a and b are crossed first and c is then matched on x.
        if (where != nullptr) where->ExtractJoinFields(root.get(), right.get(), leftKeys, rightKeys);
        // Without such an equality the table is crossed in, and WHERE has to narrow the rows
        // later.
        const std::uint8_t type = leftKeys.empty() ? jtCross : jtInner;
        root = std::make_unique<TEmberAOJoin>(std::move(root), std::move(right), type, false, leftKeys, rightKeys);
    }
    return root;
}

}  // namespace ember
