#pragma once
// The relational operators a compiled SELECT runs as: a tree of TEmberAO
// whose leaves (TEmberAOTable) read stored tables and whose inner nodes
// (joins, set operations, table expressions, grouping) combine their inputs.
//
// Every operator owns one result table. A table operator's result is a
// cursor on the stored table itself; any other operator's result is an
// in-memory work table in "MEMORY" that receives the operator's rows when
// it is materialised, and that goes (dropped from the store) with the
// operator. Expression field nodes bind to an operator and read its columns
// through the TETblRowSource interface.
//
// Calling order for one statement: constructors (children first), condition
// push-down (SetFilterExpression), SetSelectList on the root, SetSortFields,
// SetTopRange on the root, Open on the root, which opens the whole tree;
// then First/Next/Eof or the root's Result directly; last the root is freed
// with its children. Every failure raises ETblException with the operator
// codes. Not thread-safe: a tree belongs to one statement, used under its
// session's lock.

#include "dataset/EmberDataset.h"
#include "sql/ETblSQLCommand.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ember {

class TEmberAO : public TETblRowSource {
public:
    // Init: the common initialisation of every operator; takes the
    // children. The result table is a new table component without owner.
    TEmberAO(std::unique_ptr<TEmberAO> Left, std::unique_ptr<TEmberAO> Right, std::string TableName,
             std::string Alias);
    // Frees the children and drops the result's work table, if any.
    ~TEmberAO() override;
    // An operator without children whose result is Result.
    TEmberAO(std::unique_ptr<TEmberTable> Result, std::string TableName, std::string Alias);
    TEmberAO(const TEmberAO&) = delete;
    TEmberAO& operator=(const TEmberAO&) = delete;

    bool Live = false;                // Open was asked for an editable result
    bool IsTableOperator = false;
    bool IsGroupingOperator = false;
    std::unique_ptr<TETblExpression> Filter;  // the row condition pushed down here
    std::int32_t RowLimit = -1;       // TOP n: rows to keep, -1 no limit
    std::int32_t FirstRow = -1;       // TOP n, m: 1-based first row, -1 from the first
    std::string TableName;            // empty for operators over operators
    std::string Alias;
    bool MustMaterialize = true;      // the rows are copied into Result
    bool Materialized = true;         // the rows are read from Result
    std::unique_ptr<TEmberTable> Result;
    std::vector<std::int32_t> SelectList;  // indexes into Fields, in select order
    bool LeftIsNull = false;          // the current row has no left partner
    bool RightIsNull = false;         // the current row has no right partner
    std::string SortFields;           // ';'-separated
    std::string DescFields;
    std::string CaseInsFields;
    std::string DistinctFields;       // output columns of a DISTINCT select
    bool HasComputedFields = false;
    std::vector<TETblFieldLink> Fields;   // every column the operator can deliver
    std::unique_ptr<TEmberAO> LeftChild;  // the left (or only) input
    std::unique_ptr<TEmberAO> RightChild;

    std::int32_t FieldCount() const { return static_cast<std::int32_t>(Fields.size()); }

    // Iteration of operators that are not materialised; the base has none
    // (DoEof is False: such an operator is only read through Result).
    virtual void DoFirst() {}
    virtual void DoNext() {}
    virtual bool DoEof() { return false; }
    virtual std::int32_t DoRecordCount();
    // Asks the operator to deliver its rows sorted by its columns Columns,
    // ascending, case-sensitively, NULLs first, and equal rows in the order
    // a temporary index over its materialised rows would give them, from
    // what it holds in memory instead of a work table; it can then also
    // step back one row (StepBack). False (the base): it cannot, and
    // SetSortFields must be used.
    virtual bool SortInMemory(const std::vector<std::int32_t>& /*Columns*/) { return false; }
    // Back to the row delivered before the current one (after SortInMemory;
    // on the first row nothing happens).
    virtual void StepBack() {}
    // Result's cursor when the rows are there, else the Do operations.
    void First();
    void Next();
    bool Eof();
    std::int32_t RecordCount();

    // Names every link as its source names it; empty names get "EXPR" and a
    // number; repeated names (ASCII case ignored) get "_1", then further
    // digits: ID, ID_1, ID_12.
    void MakeUniqueFieldNames();
    // Copies the passing rows into a new work table and re-points the
    // visible links at it; the children are freed. Nothing happens when
    // the rows are already there or need not be copied. A failure leaves
    // the operator not materialised with its children in place.
    void Materialize();
    // Opens the tree below and this operator (see the calling order).
    void Open(bool Live);
    void SetTopRange(std::int32_t FirstRow, std::int32_t RowLimit);
    // Items: the select list (empty: every column). Expressions: the owned
    // expressions of expression items, taken over by the links that compute
    // them (an item whose expression is not among them stays the caller's).
    virtual void SetSelectList(const TETblFields& Items, bool Distinct,
                               std::vector<std::unique_ptr<TETblExpression>> Expressions = {});
    void SetSortFields(const std::string& Fields, const std::string& DescFields, const std::string& CaseInsFields);
    // Puts the sort order on Result: an equal index definition when there
    // is one, else a temporary index. 17 without a result table.
    void ApplyIndex();
    // The row range the reader of Result must still apply (the range given
    // to a root that was not used while its rows were copied); -1, -1 none.
    void ResultRowRange(std::int32_t& First, std::int32_t& Count) const;
    // Makes Result readable as the statement's result: its list update is
    // ended and its column projection applied (a table operator's
    // projection is only stored until then).
    void OpenResultView();

    // ---- TETblRowSource ----
    int FindFields(std::string_view FieldName, std::string_view TableName, bool Unhide,
                   std::vector<std::int32_t>& Out, bool KeepHidden) override;
    void GetFieldValue(TETblValue& Value, std::int32_t Index, bool Copy, bool AllowHidden) override;
    std::int32_t GetFieldSize(std::int32_t Index) override;
    std::uint8_t GetFieldDataType(std::int32_t Index) override;
    std::string GetFieldName(std::int32_t Index, bool Deep) override;
    TETblRowSource* Left() override { return LeftChild.get(); }
    TETblRowSource* Right() override { return RightChild.get(); }
    TETblExpression* GetFilterExpression() override { return Filter.get(); }
    // Takes the condition; one held before is freed (push-down hands its
    // nodes over into the new one first).
    void SetFilterExpression(std::unique_ptr<TETblExpression> Expression) override;

protected:
    // What a descendant opens of its own after its children (the grouping
    // operator's second cursor).
    virtual void OpenOwn() {}

    // Name, or Name with "_1" and further digits, unlike the names of the
    // first Before links (ASCII case ignored).
    std::string UniqueLinkName(const std::string& Name, std::size_t Before) const;

    // Appends one link per column of Input, read through Input: hidden
    // all of them with HideAll, else as hidden as they are there.
    void LinkInputColumns(TEmberAO& Input, bool HideAll);

private:
    bool rangeApplied_ = false;  // Materialize applied FirstRow/RowLimit
};

// Reads one stored table; its Result is a cursor on that table.
class TEmberAOTable final : public TEmberAO {
public:
    // Opens the table (4 when it cannot be opened, 55 for a table name that
    // is a path) and links its fields, all hidden until a select list or
    // FindFields unhides them. An in-memory table of a database that is not
    // registered in memory is looked for in "MEMORY". The cursor's visible
    // records are read only when its rows are first read (after Open, with
    // the statement's condition, range and distinct fields): a query that
    // shows the result through a cursor of its own never reads them here.
    static std::unique_ptr<TEmberAOTable> Create(const std::string& TableName, const std::string& Alias,
                                                 const std::string& DatabaseName,
                                                 const std::string& DatabaseFileName,
                                                 const std::string& SessionName, bool InMemory,
                                                 const std::string& Password, TEmberQueryContext* Keeper = nullptr);
    // With a keeper, the cursor comes from it when it holds one on the same
    // table (a run again of the query opens nothing), and goes back to it
    // when the operator is freed, if it can be reset cheaply.
    ~TEmberAOTable() override;

    // The stored cursor is projected onto the selected fields under their
    // aliases; a * or t.* item keeps every field. DISTINCT over * removes
    // rows equal in every field.
    void SetSelectList(const TETblFields& Items, bool Distinct,
                       std::vector<std::unique_ptr<TETblExpression>> Expressions = {}) override;

private:
    TEmberAOTable(std::string TableName, std::string Alias, std::unique_ptr<TEmberTable> Cursor);

    TEmberQueryContext* keeper_ = nullptr;  // not owned; outlives the operator
};

// The session and database of the first table operator on the walk from AO
// down the left (else right) children; a tree without one raises
// "Internal Error: GetDbInfo: can't find TEmberTable in AOTree".
void GetDbInfo(TEmberAO* AO, std::string& SessionName, std::string& DatabaseName);
// 1093 for the first two table pseudonyms of the tree equal after
// upper-casing (the operator itself first, then its left, then its right
// subtree).
void CheckDuplicatePseudonyms(TEmberAO* AO);

}  // namespace ember
