#include "app/uTCustomStringList.h"

#include <vector>

TCustomStringList::~TCustomStringList() {
    if (ownsObjects_) FreeObjects();
}

void TCustomStringList::Clear() {
    if (ownsObjects_) FreeObjects();
    TStringList::Clear();
}

void TCustomStringList::Delete(int index) {
    rtl::TObject* object = GetObject(index);  // checks the index
    // Out of the list first, so that nothing finds the object while it goes.
    TStringList::Delete(index);
    if (ownsObjects_) delete object;
}

void TCustomStringList::FreeObjects() {
    std::vector<rtl::TObject*> objects;
    for (int i = 0, n = Count(); i < n; ++i) {
        objects.push_back(GetObject(i));
        PutObject(i, nullptr);
    }
    for (rtl::TObject* o : objects) delete o;
}
