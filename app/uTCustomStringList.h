#pragma once
// A string list that owns the objects attached to its entries.

#include "platform/Classes.h"

class TCustomStringList : public rtl::TStringList {
public:
    TCustomStringList() = default;
    TCustomStringList(const TCustomStringList&) = delete;
    TCustomStringList& operator=(const TCustomStringList&) = delete;
    // Frees the entries' objects when it owns them.
    ~TCustomStringList() override;

    // True at creation: Clear, Delete and the destructor free the objects.
    bool OwnsObjects() const { return ownsObjects_; }
    void SetOwnsObjects(bool value) { ownsObjects_ = value; }

    void Clear() override;
    // An index outside the list raises EStringListError and frees nothing.
    void Delete(int index) override;

private:
    void FreeObjects();
    bool ownsObjects_ = true;
};
