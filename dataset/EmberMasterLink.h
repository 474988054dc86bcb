#pragma once
// TEmberMasterDataLink: the link by which a detail dataset follows the
// current record of its master. It holds the master's fields named by
// MasterFields and tells the detail when the master moved or changed a
// linked value (OnMasterChange) and when the link stopped (OnMasterDisable:
// the master closed, or the field list became empty). The detail turns the
// master's values into its master condition (see TEmberDataset).
//
// Notifications arrive on the thread that moves the master; the detail runs
// its part under its session lock.

#include "platform/DataSet.h"

#include <functional>
#include <string>

namespace ember {

class TEmberDataset;

class TEmberMasterDataLink : public rtl::TDetailDataLink {
public:
    explicit TEmberMasterDataLink(TEmberDataset& detail) : detail_(detail) {}

    // The MasterFields text; setting a different one reads the fields again.
    const std::string& FieldNames() const { return fieldNames_; }
    void SetFieldNames(const std::string& value);
    // The master's fields named by FieldNames while the link is active.
    const rtl::TList<rtl::TField>& Fields() const { return fields_; }

    std::function<void()> OnMasterChange;
    std::function<void()> OnMasterDisable;

    rtl::TDataSet* GetDetailDataSet() override;

protected:
    void ActiveChanged() override;
    void RecordChanged(rtl::TField* field) override;
    void CheckBrowseMode() override;
    void LayoutChanged() override { ActiveChanged(); }

private:
    TEmberDataset& detail_;
    std::string fieldNames_;
    rtl::TList<rtl::TField> fields_;
};

}  // namespace ember
