#pragma once
// An open database component over a scratch folder, under a name no other
// run of the same benchmark uses.

#include "dataset/EmberDatabase.h"
#include "platform/SysUtils.h"

#include <memory>
#include <string>

inline std::unique_ptr<ember::TEmberDatabase> OpenScratchDatabase(const std::string& prefix,
                                                                  const std::string& folder) {
    static int serial = 0;
    std::unique_ptr<ember::TEmberDatabase> db(rtl::CreateComponent<ember::TEmberDatabase>(nullptr));
    db->SetDatabaseName(prefix + rtl::IntToStr(++serial));
    db->SetDirectory(folder);
    db->Open();
    return db;
}
