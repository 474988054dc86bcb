/*
 * Keeps two parallel collections, field definitions and index definitions, each an ordered vector
 * owning its entries. An entry points back to its collection, which it searches to refuse a
 * duplicate name or to find its own position. Shared templates do the searching and checking for
 * both kinds. Entries are allocated one by one, so a reference to one survives growth of the
 * vector, but not its removal by Delete, Clear or Assign.
 */
#include "platform/DB.h"

namespace rtl {

namespace {

// Names of fields and indexes compare without regard to ASCII letter case,
// independent of the locale.
bool SameName(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        unsigned char ca = static_cast<unsigned char>(a[i]);
        unsigned char cb = static_cast<unsigned char>(b[i]);
        // Adding 32 turns 'A' (65) into 'a' (97); bytes outside A to Z must match exactly.
        if (ca >= 'A' && ca <= 'Z') ca = static_cast<unsigned char>(ca + 32);
        if (cb >= 'A' && cb <= 'Z') cb = static_cast<unsigned char>(cb + 32);
        if (ca != cb) return false;
    }
    return true;
}

template <class Item>
int IndexOfName(const std::vector<std::unique_ptr<Item>>& items, const std::string& name) {
    for (std::size_t i = 0; i < items.size(); ++i)
        if (SameName(items[i]->Name(), name)) return static_cast<int>(i);
    return -1;
}

template <class Item>
int PositionOf(const std::vector<std::unique_ptr<Item>>& items, const Item* item) {
    for (std::size_t i = 0; i < items.size(); ++i)
        if (items[i].get() == item) return static_cast<int>(i);
    return -1;
}

// A definition may keep its own name in another letter case.
template <class Item>
void CheckRename(const std::vector<std::unique_ptr<Item>>& items, const Item* item,
                 const std::string& name, const char* collectionClass) {
    // Several entries may be nameless at once, as AddFieldDef and AddIndexDef leave them.
    if (name.empty()) return;
    int i = IndexOfName(items, name);
    // Add passes a null item, which equals no stored pointer, so there any match is a duplicate.
    if (i >= 0 && items[static_cast<std::size_t>(i)].get() != item)
        throw EDatabaseError("Duplicate name '" + name + "' in " + collectionClass);
}

template <class Item>
Item& At(const std::vector<std::unique_ptr<Item>>& items, int index) {
    if (index < 0 || index >= static_cast<int>(items.size())) RaiseListIndexError(index);
    return *items[static_cast<std::size_t>(index)];
}

}  // namespace

// ---------------------------------------------------------------------------
// Field definitions

void TFieldDef::SetName(const std::string& name) {
    CheckRename(collection_->items_, this, name, "TFieldDefs");
    name_ = name;
}

int TFieldDef::Index() const { return PositionOf(collection_->items_, this); }

TFieldDef& TFieldDefs::Items(int index) const { return At(items_, index); }

TFieldDef& TFieldDefs::AddFieldDef() {
    // The constructor is private and open to the collection as a friend; std::make_unique could
    // not call it.
    items_.push_back(std::unique_ptr<TFieldDef>(new TFieldDef(*this)));
    return *items_.back();
}

TFieldDef& TFieldDefs::Add(const std::string& name, TFieldType dataType, int size,
                           bool required) {
    if (name.empty()) throw EDatabaseError("Field name missing");
    // Checking before AddFieldDef means a refused name leaves no half-filled entry behind.
    CheckRename<TFieldDef>(items_, nullptr, name, "TFieldDefs");
    TFieldDef& def = AddFieldDef();
    def.name_ = name;
    def.dataType_ = dataType;
    def.size_ = size;
    def.required_ = required;
    return def;
}

int TFieldDefs::IndexOf(const std::string& name) const { return IndexOfName(items_, name); }

int TFieldDefs::IndexOf(const std::string& name, int hint) const {
    // Names in use are unique and never empty: a match at the hint is the
    // first match.
    if (hint >= 0 && hint < Count() && !name.empty() && SameName(items_[static_cast<std::size_t>(hint)]->Name(), name))
        return hint;
    // Reached when the hint is out of range or names another field: with A, B, C, the name "c" and
    // hint 1, B does not match and the scan returns 2.
    return IndexOfName(items_, name);
}

TFieldDef& TFieldDefs::Find(const std::string& name) const {
    int i = IndexOf(name);
    if (i < 0) throw EDatabaseError("Field '" + name + "' not found");
    return *items_[static_cast<std::size_t>(i)];
}

void TFieldDefs::Delete(int index) {
    // Called only for its bounds check, which raises before erase could get an invalid iterator.
    At(items_, index);
    items_.erase(items_.begin() + index);
}

void TFieldDefs::Assign(const TFieldDefs& source) {
    if (&source == this) return;
    std::vector<std::unique_ptr<TFieldDef>> copy;
    copy.reserve(source.items_.size());
    for (const auto& s : source.items_) {
        // Each copy is bound to this collection, not to the source, so its later SetName and Index
        // calls search the right list.
        auto def = std::unique_ptr<TFieldDef>(new TFieldDef(*this));
        def->name_ = s->name_;
        def->dataType_ = s->dataType_;
        def->size_ = s->size_;
        def->required_ = s->required_;
        copy.push_back(std::move(def));
    }
    // Swapping last keeps the old definitions if copying throws; otherwise they are freed when
    // copy goes out of scope.
    items_.swap(copy);
}

// ---------------------------------------------------------------------------
// Index definitions

void TIndexDef::SetName(const std::string& name) {
    CheckRename(collection_->items_, this, name, "TIndexDefs");
    name_ = name;
}

int TIndexDef::Index() const { return PositionOf(collection_->items_, this); }

TIndexDef& TIndexDefs::Items(int index) const { return At(items_, index); }

TIndexDef& TIndexDefs::AddIndexDef() {
    items_.push_back(std::unique_ptr<TIndexDef>(new TIndexDef(*this)));
    return *items_.back();
}

TIndexDef& TIndexDefs::Add(const std::string& name, const std::string& fields,
                           TIndexOptions options) {
    // Unlike a field, an index may be added with an empty name, even repeatedly; IndexOf("") then
    // gives the first nameless one.
    CheckRename<TIndexDef>(items_, nullptr, name, "TIndexDefs");
    TIndexDef& def = AddIndexDef();
    def.name_ = name;
    def.fields_ = fields;
    def.options_ = options;
    return def;
}

int TIndexDefs::IndexOf(const std::string& name) const { return IndexOfName(items_, name); }

TIndexDef& TIndexDefs::Find(const std::string& name) const {
    int i = IndexOf(name);
    if (i < 0) throw EDatabaseError("Index '" + name + "' not found");
    return *items_[static_cast<std::size_t>(i)];
}

void TIndexDefs::Delete(int index) {
    At(items_, index);
    items_.erase(items_.begin() + index);
}

void TIndexDefs::Assign(const TIndexDefs& source) {
    if (&source == this) return;
    std::vector<std::unique_ptr<TIndexDef>> copy;
    copy.reserve(source.items_.size());
    for (const auto& s : source.items_) {
        auto def = std::unique_ptr<TIndexDef>(new TIndexDef(*this));
        def->name_ = s->name_;
        def->fields_ = s->fields_;
        // Add has no parameters for these two lists, so they are copied member by member here.
        def->descFields_ = s->descFields_;
        def->caseInsFields_ = s->caseInsFields_;
        def->options_ = s->options_;
        copy.push_back(std::move(def));
    }
    items_.swap(copy);
}

}  // namespace rtl
