// LASTAUTOINC: the last record id of a stored table, read by opening the
// table for the call.

#include "dataset/EmberDataset.h"
#include "sql/ETblAO.h"
#include "sql/ETblDatasetRowSource.h"
#include "sql/ETblExpr.h"
#include "platform/SysUtils.h"

#include <memory>

namespace ember {

const TETblValue& TETblExprNodeSystem::GetValue(TETblRowSource* Row) {
    ClearValue(Value);
    std::string session, database, databaseFile;
    // The bound operator tree names the database; a dataset's record or an
    // operator evaluated without binding does so too.
    if (auto* ao = dynamic_cast<TEmberAO*>(Source)) {
        GetDbInfo(ao, session, database);
    } else if (auto* ds = dynamic_cast<TETblDatasetRowSource*>(Row)) {
        session = ds->Dataset().SessionNameProp();
        database = ds->Dataset().DatabaseName();
        databaseFile = ds->Dataset().DatabaseFileName();
    } else if (auto* op = dynamic_cast<TEmberAO*>(Row)) {
        GetDbInfo(op, session, database);
    } else {
        throw rtl::Exception("LASTAUTOINC(" + TableName + ") - no table or query names the database to read.");
    }
    std::unique_ptr<TEmberTable> table(rtl::CreateComponent<TEmberTable>(nullptr));
    table->SetSessionName(session);
    if (!databaseFile.empty()) table->SetDatabaseFileName(databaseFile);
    else table->SetDatabaseName(database);
    table->SetTableName(TableName);
    table->SetPassword(Password);
    table->SetCacheEnabled(false);
    // The in-memory store holds in-memory tables only.
    table->SetInMemory(InMemory || (databaseFile.empty() && rtl::SameText(database, "MEMORY")));
    table->Open();
    const std::int32_t last = table->GetLastRecordId();
    table->Close();
    SetIntegerValue(Value, last);
    return Value;
}

}  // namespace ember
