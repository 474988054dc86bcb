// Running the table definition statements: each builds a table component
// on the named table in the query's database and calls the dataset layer's
// table operations.

#include "dataset/EmberSession.h"
#include "engine/ETblFieldNames.h"
#include "platform/SysUtils.h"
#include "sql/ETblQuery.h"
#include "sql/ETblSQLDDL.h"
#include "storage/ETblError.h"
#include "storage/ETblValue.h"

#include <algorithm>

namespace ember {

namespace {

// The separator goes only between names: A and B with ";" give "A;B", and an empty list gives an
// empty string.
std::string JoinNames(const std::vector<std::string>& names, const char* separator) {
    std::string out;
    for (const std::string& n : names) {
        if (!out.empty()) out += separator;
        out += n;
    }
    return out;
}

// The error of a failed table operation as the only argument of Code.
[[noreturn]] void RaiseWrapped(std::int32_t code, const std::exception& e) {
    // Only the message text survives; the original exception's type and code are not passed on.
    throw ETblException(code, {std::string(e.what())});
}

// Whether the ";"- or ","-separated field list names Field.
bool FieldListNames(const std::string& fields, const std::string& field) {
    // Whole names are compared, so ID is not found in "ORDERID;NAME".
    for (const std::string& name : emSplitFieldNameList(fields))
        if (rtl::SameText(name, field)) return true;
    return false;
}

}  // namespace

// ---------------------------------------------------------------------------
// The table statements' common steps

std::unique_ptr<TEmberTable> TEmberDDLTableManipulation::MakeTable(TEmberQuery* query) {
    // Either the statement or the query can ask for an in-memory table.
    auto t = query->NewStatementTable(TableName, Password, InMemory || query->InMemory());
    if (!Password.empty()) t->SetEncrypted(true);
    t->SetAutoIndexes(AutoIndexes);
    // The statement holds the level plus one, so that 0 can mean not given: 1 selects level 0, and
    // 0 leaves the table's setting alone.
    if (BLOBCompressionLevel > 0) t->SetBLOBCompression(static_cast<TCompressionLevel>(BLOBCompressionLevel - 1));
    if (BLOBBlockSize != 0) t->SetBLOBBlockSize(BLOBBlockSize);
    return t;
}

void TEmberDDLTableManipulation::AddPrimaryKey(TEmberTable& table) {
    if (PrimaryKeyFields.empty()) return;
    // The index is named after the first key column: a key on A and B passes "PK_A" to
    // MakeUniqueName and "A,B" as its fields. This only adds a definition, so it must come before
    // the call that creates or restructures the table.
    table.IndexDefs().Add(MakeUniqueName("PK_" + PrimaryKeyFields.front()), JoinNames(PrimaryKeyFields, ","),
                          rtl::TIndexOptions{rtl::ixPrimary});
}

void TEmberDDLTableManipulation::ApplyLastAutoInc(TEmberTable& table) {
    table.Open();
    try {
        if (LastAutoInc != table.GetLastRecordId()) {
            // A last id below one the table holds would hand that id out again.
            std::int32_t highest = 0;
            for (std::int32_t id : table.VisibleRecordIds()) highest = std::max(highest, id);
            table.SetLastRecordId(std::max(LastAutoInc, highest) + 1);
        }
    } catch (...) {
        // The table is closed on failure too, and the rethrow lets the calling statement wrap the
        // error in its own code.
        table.Close();
        throw;
    }
    table.Close();
}

// ---------------------------------------------------------------------------
// CREATE TABLE, DROP TABLE

void TEmberDDLCreateTable::Execute(TEmberQuery* query, bool) {
    auto t = MakeTable(query);
    // This check stands outside the try block, so 2117 reaches the caller as it is and is not
    // wrapped in 2014.
    if (t->Exists()) throw ETblException(2117, {TableName});
    try {
        // Only an explicit NOT NULL makes a field required; a column that says nothing accepts
        // NULL.
        for (const TETblColumnDef& c : Columns)
            t->FieldDefs().Add(c.Name, static_cast<rtl::TFieldType>(c.DataType), c.Size, c.Nullable == cnNotNull);
        AddPrimaryKey(*t);
        t->CreateTable();
        if (LastAutoInc != 0) ApplyLastAutoInc(*t);
    } catch (const std::exception& e) {
        RaiseWrapped(2014, e);
    }
}

void TEmberDDLDropTable::Execute(TEmberQuery* query, bool) {
    auto t = MakeTable(query);
    try {
        // There is no separate test for the table's existence; a standard exception from the
        // deletion is reported as 2033.
        t->DeleteTable();
    } catch (const std::exception& e) {
        RaiseWrapped(2033, e);
    }
}

// ---------------------------------------------------------------------------
// ALTER TABLE

void TEmberDDLAlterTable::Execute(TEmberQuery* query, bool) {
    auto t = MakeTable(query);
    try {
        // The definitions are edited while the table is open, but they are applied only by
        // RestructureTable, after the Close below.
        t->Open();
        rtl::TFieldDefs& fields = t->FieldDefs();
        rtl::TIndexDefs& indexes = t->IndexDefs();
        switch (Action) {
        case atAdd:
            for (const TETblColumnDef& c : Columns)
                fields.Add(c.Name, static_cast<rtl::TFieldType>(c.DataType), c.Size, c.Nullable == cnNotNull);
            break;
        case atDrop:
            for (const TETblColumnDef& c : Columns) {
                const int n = fields.IndexOf(c.Name);
                // Dropping a column the table does not have is passed over, whereas changing one
                // raises 2048.
                if (n < 0) continue;
                // The index definitions are then walked from last to first, so a deletion does not
                // shift those still to be visited. Dropping B also removes an index on "A;B", not
                // just one on B alone.
                fields.Delete(n);
                // An index on a dropped column cannot be rebuilt.
                for (int i = indexes.Count() - 1; i >= 0; --i)
                    if (FieldListNames(indexes[i].Fields(), c.Name)) indexes.Delete(i);
            }
            break;
        default:
            for (const TETblColumnDef& c : Columns) {
                const int n = fields.IndexOf(c.Name);
                if (n < 0) throw ETblException(2048, {c.Name});
                rtl::TFieldDef& f = fields[n];
                // Type 0 means the statement gives no new type, and the size then stays as it was
                // too.
                if (c.DataType != 0) {
                    f.SetDataType(static_cast<rtl::TFieldType>(c.DataType));
                    f.SetSize(c.Size);
                }
                // Without a NULL or NOT NULL in the statement the field keeps its present setting.
                if (c.Nullable != cnNotGiven) f.SetRequired(c.Nullable == cnNotNull);
            }
            break;
        }
        // The table keeps its primary index unless the statement names a
        // new primary key.
        if (!PrimaryKeyFields.empty() && Action != atDrop) {
            // The old primary index has to go before the new one is added. Deleting shifts the
            // later entries, so the loop ends right after it.
            for (int i = 0; i < indexes.Count(); ++i) {
                if (indexes[i].Options().Contains(rtl::ixPrimary)) {
                    indexes.Delete(i);
                    break;
                }
            }
            AddPrimaryKey(*t);
        }
        if (LastAutoInc == 0) LastAutoInc = t->GetLastRecordId();
        // Settings the statement does not give are taken from the table, so that restructuring for
        // another reason does not reset them.
        const std::int32_t blockSize = BLOBBlockSize != 0 ? BLOBBlockSize : t->BLOBBlockSize();
        const TCompressionLevel level = BLOBCompressionLevel > 0
                                            ? static_cast<TCompressionLevel>(BLOBCompressionLevel - 1)
                                            : t->BLOBCompression();
        // NewPasswordGiven tells an empty new password from none given: the first restructures the
        // table without encryption, the second keeps the current password.
        const std::string newPassword = NewPasswordGiven ? NewPassword : Password;
        t->Close();
        t->SetAutoIndexes(AutoIndexes);
        t->RestructureTable(!newPassword.empty(), newPassword, blockSize, level);
        // The component still holds the old password, and ApplyLastAutoInc opens the table again.
        if (!newPassword.empty()) t->SetPassword(newPassword);
        if (LastAutoInc != 0) ApplyLastAutoInc(*t);
    } catch (const std::exception& e) {
        RaiseWrapped(2047, e);
    }
}

// ---------------------------------------------------------------------------
// CREATE INDEX, DROP INDEX

void TEmberDDLCreateIndex::Execute(TEmberQuery* query, bool) {
    // The per-column flags become separate name lists: A descending and B case-insensitive give
    // "A;B", "A" and "B".
    std::vector<std::string> names, descending, caseless;
    for (const TETblIndexColumn& c : Columns) {
        names.push_back(c.Name);
        if (c.Descending) descending.push_back(c.Name);
        if (c.CaseInsensitive) caseless.push_back(c.Name);
    }
    // The index statements cannot say MEMORY: an in-memory query's tables
    // are the in-memory ones.
    auto t = query->NewStatementTable(TableName, Password, query->InMemory());
    // Unlike the table statements, the index statements wrap nothing, so an error from the table
    // reaches the caller with its own code.
    t->Open();
    t->AddIndex(IndexName, JoinNames(names, ";"), Unique ? rtl::TIndexOptions{rtl::ixUnique} : rtl::TIndexOptions{},
                JoinNames(descending, ";"), JoinNames(caseless, ";"));
    t->Close();
}

void TEmberDDLDropIndex::Execute(TEmberQuery* query, bool) {
    // The table is chosen as in CREATE INDEX, so an index is dropped from the same in-memory or
    // stored table it was made on.
    auto t = query->NewStatementTable(TableName, Password, query->InMemory());
    t->Open();
    t->DeleteIndex(IndexName);
    t->Close();
}

}  // namespace ember
