// Running INSERT, UPDATE and DELETE.
//
// UPDATE and DELETE change the rows of their rewritten SELECT's result,
// which for one stored table is a cursor on that table with the WHERE
// condition as its row condition. They visit a snapshot of the matching
// record ids, so a row that an update moves or takes out of the condition
// neither ends the loop early nor makes it skip its neighbour. A statement
// that fails part-way puts back the rows it changed (UPDATE) or inserted
// (INSERT ... SELECT): a constraint violation leaves the table as it was.
// A statement that changed rows commits its table before it returns
// (TEmberQuery::StatementChanged), so that a killed process keeps them.

#include "dataset/EmberSession.h"
#include "engine/EmberDataManager.h"
#include "sql/ETblAO.h"
#include "sql/ETblQuery.h"
#include "sql/ETblSQLDML.h"
#include "storage/ETblError.h"
#include "storage/ETblValueOps.h"

#include <algorithm>

namespace ember {

namespace {

// The stored field number (the data manager's; -1 the record id) of a
// column named in a statement; raises when the table has no such field.
std::int32_t StoredFieldOf(TEmberDataset& t, const std::string& name) {
    return t.DMHandle()->InternalGetFieldNo(name, true);
}

// The stored field number of the i-th column as the dataset shows it.
std::int32_t StoredFieldAt(TEmberDataset& t, std::size_t i, const std::string& statement) {
    if (i >= static_cast<std::size_t>(t.FieldCount()))
        throw rtl::Exception(statement + " gives more values than table '" + t.TableName() + "' has fields");
    return t.StoredFieldNo(t.Fields()[static_cast<int>(i)]);
}

bool IsRecordIdField(TEmberDataset& t, std::int32_t fieldNo) {
    return t.DMHandle()->GetFieldType(fieldNo) == rtl::ftAutoInc;
}

// A record id given for a new or changed row must not be taken.
void CheckRecordIdFree(TEmberDataset& t, const TETblValue& value, std::int32_t code) {
    if (value.IsNull) return;
    TETblValue id = value;
    ConvertValue(id, rtl::ftInteger);
    const std::int32_t n = GetIntegerValue(id);
    if (t.PhysRecNoOfRecordId(n) >= 0) throw ETblException(code, {n});
}

// Makes every stored field of the new row but those in Given NULL (the
// insert buffer starts zero-filled, which reads as 0).
void BeginRow(TEmberDataset& target, const std::vector<std::int32_t>& given) {
    const std::int32_t count = static_cast<std::int32_t>(target.DMHandle()->Table().fieldHeaderList.size());
    TETblValue null;
    for (std::int32_t f = 0; f < count; ++f) {
        if (std::find(given.begin(), given.end(), f) != given.end()) continue;
        SetNullValue(null, static_cast<std::uint8_t>(target.DMHandle()->GetFieldType(f)));
        target.SetFieldValue(null, f);
    }
}

// Makes the record with Id the dataset's current one; False when it is not
// among the visible records.
bool MoveToRecordId(TEmberDataset& t, std::int32_t id) {
    const std::int32_t position = t.FindListPositionByRecordId(id, false, false);
    if (position < 0) return false;
    t.SetRecNo(position + 1);
    return true;
}

// Runs a data change statement's SELECT for the query and opens its result
// as the rows to change; only a stored table's own rows can be changed. The
// statement reads and writes the rows by their stored field numbers, so the
// cursor keeps the table's fields (no projection of SET's columns is
// applied): as it was opened, the query keeps it for the next run.
TEmberTable& OpenRows(TEmberSQLSelect& select, TEmberQuery* query, const char* statement) {
    select.Context = query;
    select.Execute(query, false);
    TEmberAO* root = select.GetRoot();
    if (!root->IsTableOperator)
        throw rtl::Exception(std::string(statement) + " works on one stored table: its rows here would be copies");
    if (root->Result == nullptr) throw ETblException(17);
    TEmberTable& rows = *root->Result;
    if (rows.InListUpdate()) rows.EndListUpdate(true);
    if (!rows.Active()) rows.Open();
    return rows;
}

// Runs INSERT's SELECT and opens its result, whatever its shape: the rows
// are only read, so a work table of a join, a grouping or computed columns
// serves as well as a stored table (its TOP range is already on it).
TEmberTable& OpenSourceRows(TEmberSQLSelect& select, TEmberQuery* query) {
    select.Context = query;
    select.Execute(query, false);
    TEmberAO* root = select.GetRoot();
    root->OpenResultView();
    return *root->Result;
}

// Sets the query's RowsAffected when the statement ends, however it ends.
struct TRowsAffected {
    TEmberQuery* query;
    std::int32_t count = 0;
    ~TRowsAffected() {
        if (query != nullptr) query->RowsAffected = count;
    }
};

}  // namespace

// ---------------------------------------------------------------------------
// INSERT

void TEmberSQLInsert::Execute(TEmberQuery* query, bool) {
    TRowsAffected affected{query};
    affected.count = -1;
    // The query keeps the table open for its next statements.
    TEmberTable& target = query->StatementTable(TableName, Password, InMemory || query->InMemory());

    if (Select == nullptr) {
        std::vector<std::int32_t> fields;
        fields.reserve(Values.size());
        for (std::size_t i = 0; i < Values.size(); ++i) {
            const bool named = Columns.size() == Values.size() && !Columns[i].empty();
            fields.push_back(named ? StoredFieldOf(target, Columns[i]) : StoredFieldAt(target, i, "INSERT"));
        }
        target.BeginSQLInsert();
        try {
            BeginRow(target, fields);
            for (std::size_t i = 0; i < Values.size(); ++i) {
                const TETblValue& v = Values[i]->GetValue(query);
                if (IsRecordIdField(target, fields[i])) CheckRecordIdFree(target, v, 2158);
                target.SetFieldValue(v, fields[i]);
            }
        } catch (...) {
            target.Cancel();
            throw;
        }
        target.EndSQLInsert();
        affected.count = 1;
        query->StatementChanged(target);
        return;
    }

    // The source rows are read completely before the first one is written,
    // so INSERT INTO t SELECT ... FROM t copies the rows that were there.
    TEmberTable& source = OpenSourceRows(*Select, query);
    const std::size_t columns = static_cast<std::size_t>(source.FieldCount());
    CheckColumnCount(columns);
    std::vector<std::int32_t> from;
    for (std::size_t i = 0; i < columns; ++i)
        from.push_back(source.FieldListApplied() ? source.FieldMap().at(i) : StoredFieldAt(source, i, "INSERT"));
    std::vector<std::vector<TETblValue>> rows;
    for (source.First(); !source.Eof(); source.Next()) {
        std::vector<TETblValue> row(columns);
        for (std::size_t i = 0; i < columns; ++i) source.GetFieldValue(row[i], from[i], true);
        rows.push_back(std::move(row));
    }
    std::vector<std::int32_t> fields;
    for (std::size_t i = 0; i < columns; ++i) {
        const bool named = Columns.size() == columns && !Columns[i].empty();
        fields.push_back(named ? StoredFieldOf(target, Columns[i]) : StoredFieldAt(target, i, "INSERT"));
    }

    std::vector<std::int32_t> inserted;
    try {
        for (const auto& row : rows) {
            target.BeginSQLInsert();
            std::int32_t givenId = -1;
            try {
                BeginRow(target, fields);
                for (std::size_t i = 0; i < columns; ++i) {
                    if (IsRecordIdField(target, fields[i])) {
                        CheckRecordIdFree(target, row[i], 2159);
                        if (!row[i].IsNull) {
                            TETblValue id = row[i];
                            ConvertValue(id, rtl::ftInteger);
                            givenId = GetIntegerValue(id);
                        }
                    }
                    target.SetFieldValue(row[i], fields[i]);
                }
            } catch (...) {
                target.Cancel();
                throw;
            }
            target.EndSQLInsert();
            inserted.push_back(givenId >= 0 ? givenId : target.GetLastRecordId());
        }
    } catch (...) {
        // The rows written so far go again.
        for (auto it = inserted.rbegin(); it != inserted.rend(); ++it) {
            try {
                if (MoveToRecordId(target, *it)) target.Delete();
            } catch (...) {
            }
        }
        throw;
    }
    affected.count = static_cast<std::int32_t>(inserted.size());
    if (!inserted.empty()) query->StatementChanged(target);
}

// ---------------------------------------------------------------------------
// UPDATE

void TEmberSQLUpdate::Execute(TEmberQuery* query, bool) {
    TRowsAffected affected{query};
    affected.count = -1;
    TEmberTable& rows = OpenRows(*Select, query, "UPDATE");
    TEmberAO* root = Select->GetRoot();
    std::vector<std::int32_t> fields;
    for (const std::string& c : Columns) fields.push_back(StoredFieldOf(rows, c));
    for (auto& v : Values) v->BindSource(root);

    const TemSessionLock lock(rows.GetSession());
    struct TChanged {
        std::int32_t Id;
        std::vector<TETblValue> Old;
    };
    std::vector<TChanged> changed;
    std::int32_t count = 0;
    try {
        const std::vector<std::int32_t> ids = rows.VisibleRecordIds();
        for (std::size_t k = 0; k < ids.size(); ++k) {
            const std::int32_t id = ids[k];
            if (!MoveToRecordId(rows, id)) continue;
            // Every value is computed from the row as it was before any
            // assignment: SET a = b, b = a swaps.
            std::vector<TETblValue> values(Values.size());
            for (std::size_t i = 0; i < Values.size(); ++i) CopyValue(Values[i]->Evaluate(), values[i]);
            // No row after the last can fail, so its old values are never
            // put back: a statement on one row copies none.
            const bool last = k + 1 == ids.size();
            TChanged undo{id, std::vector<TETblValue>(last ? 0 : fields.size())};
            for (std::size_t i = 0; i < fields.size(); ++i) {
                if (!last) rows.GetFieldValue(undo.Old[i], fields[i], true);
                // A new record id must be free; the row's own id counts as
                // taken. The row is found again (to put it back) by its new id.
                if (IsRecordIdField(rows, fields[i])) {
                    CheckRecordIdFree(rows, values[i], 2157);
                    if (!values[i].IsNull) {
                        TETblValue newId = values[i];
                        ConvertValue(newId, rtl::ftInteger);
                        undo.Id = GetIntegerValue(newId);
                    }
                }
            }
            rows.Edit();
            try {
                for (std::size_t i = 0; i < fields.size(); ++i) rows.SetFieldValue(values[i], fields[i]);
                rows.Post();
            } catch (...) {
                rows.Cancel();
                throw;
            }
            if (!last) changed.push_back(std::move(undo));
            ++count;
        }
    } catch (...) {
        // Put the changed rows back, last first, with every row visible.
        rows.SetSQLCondition(nullptr);
        rows.SetRowLimits(-1, -1);
        try {
            rows.Refresh();
        } catch (...) {
        }
        for (auto it = changed.rbegin(); it != changed.rend(); ++it) {
            try {
                if (!MoveToRecordId(rows, it->Id)) continue;
                rows.Edit();
                for (std::size_t i = 0; i < fields.size(); ++i) rows.SetFieldValue(it->Old[i], fields[i]);
                rows.Post();
            } catch (...) {
                try {
                    rows.Cancel();
                } catch (...) {
                }
            }
        }
        throw;
    }
    affected.count = count;
    if (count > 0) query->StatementChanged(rows);
}

// ---------------------------------------------------------------------------
// DELETE

void TEmberSQLDelete::Execute(TEmberQuery* query, bool) {
    TRowsAffected affected{query};
    affected.count = -1;
    TEmberTable& rows = OpenRows(*Select, query, "DELETE");
    const TemSessionLock lock(rows.GetSession());
    std::int32_t count = 0;
    for (std::int32_t id : rows.VisibleRecordIds()) {
        if (!MoveToRecordId(rows, id)) continue;
        rows.Delete();
        ++count;
        affected.count = count;
    }
    affected.count = count;
    if (count > 0) query->StatementChanged(rows);
}

}  // namespace ember
