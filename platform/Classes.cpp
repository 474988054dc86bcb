/*
 * Implements the non-visual base classes of the runtime: growable bits, string lists, byte
 * streams, the component tree and a last-resort exception handler. String lists and streams put
 * shared algorithms in a base class that works through overridden primitives, such as Insert and
 * Get or Read, Write and Seek. Components form an ownership tree: an owner deletes what it owns,
 * and Notification carries insertions and removals down through the owned components. Components
 * with different owners watch each other through mutual free-notification lists, which must stay
 * symmetric so that neither side keeps a dangling pointer.
 */
#include "platform/Classes.h"

#include "platform/SysUtils.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iterator>
#include <limits>

namespace rtl {

namespace {

std::string Decimal(int value) {
    // Sixteen characters hold the longest 32-bit value, "-2147483648" with 11. to_chars writes no
    // terminator, so the string ends at r.ptr.
    char text[16];
    auto r = std::to_chars(text, text + sizeof text, value);
    return std::string(text, r.ptr);
}

std::string IndexErrorText(int index) { return "List index out of bounds (" + Decimal(index) + ")"; }

[[noreturn]] void RaiseStringListIndexError(int index) { throw EStringListError(IndexErrorText(index)); }

[[noreturn]] void RaiseBitsError() { throw EBitsError("Bits index out of range"); }

// Bytes from 0x80 up pass unchanged, so multi-byte text is not altered by the folding.
unsigned char AsciiLower(unsigned char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}

// Entries are unique; the one that goes is mostly the newest (an owner frees
// what it owns last first), so the search starts at the back.
void Erase(std::vector<TComponent*>& v, const TComponent* c) {
    auto it = std::find(v.rbegin(), v.rend(), c);
    // A reverse iterator's base() is one place past its element, hence the next(). In {a, b, c}
    // with b sought, it.base() points at c and next(it).base() at b, which is the entry to erase.
    if (it != v.rend()) v.erase(std::next(it).base());
}

}  // namespace

void RaiseListIndexError(int index) { throw EListError(IndexErrorText(index)); }

// ---------------------------------------------------------------------------
// TBits

void TBits::SetSize(int size) {
    if (size < 0) RaiseBitsError();
    bits_.resize(static_cast<std::size_t>(size), false);
}

bool TBits::Bits(int index) const {
    if (index < 0 || index >= Size()) RaiseBitsError();
    return bits_[static_cast<std::size_t>(index)];
}

// Writing past the end grows the set, even when the value is false. With 4 bits, setting bit 9
// makes 10 bits, and bits 4 to 8 start false. Reading past the end raises instead.
void TBits::SetBit(int index, bool value) {
    if (index < 0) RaiseBitsError();
    if (index >= Size()) {
        // The new size would be index + 1, which overflows int for this one index.
        if (index == std::numeric_limits<int>::max()) RaiseBitsError();
        SetSize(index + 1);
    }
    bits_[static_cast<std::size_t>(index)] = value;
}

int TBits::OpenBit() const {
    for (std::size_t i = 0; i < bits_.size(); ++i)
        if (!bits_[i]) return static_cast<int>(i);
    // With no clear bit the result is one past the last, an index that SetBit accepts by growing
    // the set.
    return Size();
}

// ---------------------------------------------------------------------------
// TStrings

int TStrings::Add(const std::string& s) {
    int index = Count();
    Insert(index, s);
    return index;
}

int TStrings::AddObject(const std::string& s, TObject* object) {
    int index = Add(s);
    PutObject(index, object);
    return index;
}

void TStrings::InsertObject(int index, const std::string& s, TObject* object) {
    Insert(index, s);
    PutObject(index, object);
}

// A linear search through CompareStrings, so the list's own comparison decides whether case
// counts. The first match wins, and -1 means none.
int TStrings::IndexOf(const std::string& s) const {
    for (int i = 0, n = Count(); i < n; ++i)
        if (CompareStrings(Get(i), s) == 0) return i;
    return -1;
}

int TStrings::IndexOfObject(const TObject* object) const {
    for (int i = 0, n = Count(); i < n; ++i)
        if (GetObject(i) == object) return i;
    return -1;
}

void TStrings::Assign(const TStrings& source) {
    // Without this check Clear would empty the source before it is copied.
    if (&source == this) return;
    Clear();
    AddStrings(source);
}

void TStrings::AddStrings(const TStrings& source) {
    // The count is taken first so that adding a list to itself doubles it once.
    for (int i = 0, n = source.Count(); i < n; ++i) {
        std::string s = source.Get(i);  // a copy: Add may move the source's entries
        AddObject(s, source.GetObject(i));
    }
}

// Compares with ASCII case folded and the other bytes by unsigned value. The result is a sign, not
// just -1, 0 or 1: "a" against "Z" gives 97 - 122 = -25. When one text is the start of the other,
// the shorter sorts first, so "ab" against "ABC" gives -1.
int TStrings::CompareStrings(const std::string& a, const std::string& b) const {
    std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        int ca = AsciiLower(static_cast<unsigned char>(a[i]));
        int cb = AsciiLower(static_cast<unsigned char>(b[i]));
        if (ca != cb) return ca - cb;
    }
    return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

// ---------------------------------------------------------------------------
// TStringList

void TStringList::Check(int index) const {
    if (index < 0 || index >= Count()) RaiseStringListIndexError(index);
}

const std::string& TStringList::Get(int index) const {
    Check(index);
    return items_[static_cast<std::size_t>(index)].s;
}

void TStringList::Put(int index, const std::string& s) {
    Check(index);
    items_[static_cast<std::size_t>(index)].s = s;
}

TObject* TStringList::GetObject(int index) const {
    Check(index);
    return items_[static_cast<std::size_t>(index)].object;
}

void TStringList::PutObject(int index, TObject* object) {
    Check(index);
    items_[static_cast<std::size_t>(index)].object = object;
}

void TStringList::Insert(int index, const std::string& s) {
    // An index equal to Count is valid here, unlike in Check, because Add appends by inserting at
    // that place. The new entry starts with no object.
    if (index < 0 || index > Count()) RaiseStringListIndexError(index);
    items_.insert(items_.begin() + index, Item{s, nullptr});
}

// Only the entry goes; an object attached to it is not freed.
void TStringList::Delete(int index) {
    Check(index);
    items_.erase(items_.begin() + index);
}

int TStringList::CompareStrings(const std::string& a, const std::string& b) const {
    if (!caseSensitive_) return TStrings::CompareStrings(a, b);
    int r = a.compare(b);  // byte order
    return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

// ---------------------------------------------------------------------------
// TStream

std::int64_t TStream::Size() {
    std::int64_t position = Seek(0, soCurrent);
    std::int64_t size = Seek(0, soEnd);
    Seek(position, soBeginning);
    return size;
}

void TStream::ReadBuffer(void* buffer, std::int64_t count) {
    // A zero count skips Read, so the buffer may then be null. A short read is not retried: it
    // raises, and the bytes already read stay consumed.
    if (count != 0 && Read(buffer, count) != count) throw EReadError("Stream read error");
}

void TStream::WriteBuffer(const void* buffer, std::int64_t count) {
    if (count != 0 && Write(buffer, count) != count) throw EWriteError("Stream write error");
}

std::int64_t TStream::CopyFrom(TStream& source, std::int64_t count) {
    if (count < 0) throw EStreamError("Stream copy count is negative");
    // Zero means the whole source from its start, whatever its position; a positive count copies
    // from the current position. For 150000 bytes the loop moves 65536, 65536 and 18928. A failure
    // part-way leaves the earlier chunks written.
    if (count == 0) {
        source.SetPosition(0);
        count = source.Size();
    }
    std::array<std::uint8_t, 65536> buffer;
    std::int64_t left = count;
    while (left > 0) {
        std::int64_t n = std::min<std::int64_t>(left, static_cast<std::int64_t>(buffer.size()));
        source.ReadBuffer(buffer.data(), n);
        WriteBuffer(buffer.data(), n);
        left -= n;
    }
    return count;
}

// ---------------------------------------------------------------------------
// TMemoryStream

std::int64_t TMemoryStream::Read(void* buffer, std::int64_t count) {
    if (position_ < 0 || count <= 0) return 0;
    std::int64_t available = Size() - position_;
    if (available <= 0) return 0;
    std::int64_t n = std::min(count, available);
    std::memcpy(buffer, data_.data() + position_, static_cast<std::size_t>(n));
    position_ += n;
    return n;
}

std::int64_t TMemoryStream::Write(const void* buffer, std::int64_t count) {
    if (position_ < 0 || count <= 0) return 0;
    std::int64_t end = 0;
    // An end that does not fit in 64 bits writes nothing and returns 0, which WriteBuffer turns
    // into a write error.
    if (__builtin_add_overflow(position_, count, &end)) return 0;
    const auto* bytes = static_cast<const std::uint8_t*>(buffer);
    const auto at = static_cast<std::size_t>(position_);
    const auto n = static_cast<std::size_t>(count);
    // A gap before the position reads as zeros; the bytes past the old end
    // are appended, not zero-filled first and then overwritten.
    if (at > data_.size()) data_.resize(at, 0);
    // The part that overwrites existing bytes. With 10 bytes held, position 8 and count 5, inside
    // is 2, the other 3 are appended and the size becomes 13.
    const std::size_t inside = std::min(n, data_.size() - at);
    if (inside > 0) std::memcpy(data_.data() + at, bytes, inside);
    data_.insert(data_.end(), bytes + inside, bytes + n);
    position_ = end;
    return count;
}

// The target is not limited to the data: a position past the end reads nothing until a write fills
// the gap, and at a negative one both Read and Write return 0. Only overflow raises.
std::int64_t TMemoryStream::Seek(std::int64_t offset, TSeekOrigin origin) {
    std::int64_t base = origin == soBeginning ? 0 : (origin == soCurrent ? position_ : Size());
    std::int64_t target = 0;
    if (__builtin_add_overflow(base, offset, &target)) throw EStreamError("Stream seek error");
    position_ = target;
    return position_;
}

void TMemoryStream::SetSize(std::int64_t size) {
    if (size < 0) throw EStreamError("Stream size is negative");
    data_.resize(static_cast<std::size_t>(size), 0);
    if (position_ > size) position_ = size;
}

void TMemoryStream::Clear() {
    data_.clear();
    // clear() alone keeps the capacity; this asks for the memory to be given back.
    data_.shrink_to_fit();
    position_ = 0;
}

void TMemoryStream::LoadFromStream(TStream& stream) {
    if (&stream == this) return;
    stream.SetPosition(0);
    std::int64_t count = stream.Size();
    // Reading into a separate buffer and swapping at the end keeps the old contents when the read
    // fails.
    std::vector<std::uint8_t> data(static_cast<std::size_t>(count));
    stream.ReadBuffer(data.data(), count);
    data_.swap(data);
    if (position_ > count) position_ = count;
}

// Writes the whole contents from the first byte; this stream's position neither matters nor moves.
void TMemoryStream::SaveToStream(TStream& stream) const {
    if (!data_.empty()) stream.WriteBuffer(data_.data(), static_cast<std::int64_t>(data_.size()));
}

// ---------------------------------------------------------------------------
// TComponent

TComponent::TComponent(TComponent* owner) {
    // Links directly instead of through InsertComponent, so the owner sends no opInsert notice for
    // an object whose derived part is not constructed yet.
    if (owner != nullptr) owner->InsertOwned(this);
}

TComponent::~TComponent() {
    // Marks the whole subtree first, so the receivers of the notices below can already see
    // csDestroying. Partners are told next, then owned components are deleted, and the owner is
    // told last.
    Destroying();
    // Tell the registered partners; each entry is dropped on both sides
    // before the call, so a receiver that never calls the base cannot loop.
    while (!freeNotifies_.empty()) {
        TComponent* partner = freeNotifies_.back();
        freeNotifies_.pop_back();
        partner->DropFreeNotify(this);
        // An exception leaving a destructor would end the program, so errors from receivers are
        // dropped here and at the owner's notice below.
        try {
            partner->Notification(this, opRemove);
        } catch (...) {
        }
    }
    DestroyComponents();
    if (owner_ != nullptr) {
        // Kept locally because a receiver may unlink this component during the notice, which
        // clears owner_. The RemoveOwned below then finds nothing to erase.
        TComponent* owner = owner_;
        try {
            owner->Notification(this, opRemove);
        } catch (...) {
        }
        owner->RemoveOwned(this);
    }
}

void TComponent::SetName(const std::string& newName) {
    if (newName == name_) return;
    // Names need to be unique only among components of the same owner, and any number may be
    // empty. Skipping itself lets a component change just the case of its name.
    if (owner_ != nullptr && !newName.empty()) {
        for (TComponent* sibling : owner_->components_)
            if (sibling != this && SameText(sibling->name_, newName))
                throw EComponentError("A component named " + newName + " already exists");
    }
    name_ = newName;
}

TComponent* TComponent::Components(int index) const {
    if (index < 0 || index >= ComponentCount()) RaiseListIndexError(index);
    return components_[static_cast<std::size_t>(index)];
}

void TComponent::SetDesigning(bool value, bool setChildren) {
    if (value)
        state_.Include(csDesigning);
    else
        state_.Exclude(csDesigning);
    if (setChildren)
        for (TComponent* c : components_) c->SetDesigning(value, true);
}

void TComponent::InsertOwned(TComponent* component) {
    components_.push_back(component);
    component->owner_ = this;
}

void TComponent::RemoveOwned(TComponent* component) {
    Erase(components_, component);
    // Notification compares this counter to learn whether a component left during its pass, so
    // removals must go through here.
    ++removals_;
    component->owner_ = nullptr;
}

void TComponent::InsertComponent(TComponent* component) {
    if (component == nullptr || component->owner_ == this) return;
    // Walks up the owners to refuse a cycle: if a owns b, inserting a into b meets a on the way up
    // and raises. This comes before the old owner lets go, so a refused insertion changes nothing.
    for (const TComponent* p = this; p != nullptr; p = p->owner_)
        if (p == component) throw EComponentError("A component cannot own itself");
    if (component->owner_ != nullptr) component->owner_->RemoveComponent(component);
    InsertOwned(component);
    Notification(component, opInsert);
}

void TComponent::RemoveComponent(TComponent* component) {
    if (component == nullptr || component->owner_ != this) return;
    // Sent while the component is still linked, so it hears of its own removal along with its
    // siblings.
    Notification(component, opRemove);
    RemoveOwned(component);
}

void TComponent::FreeNotification(TComponent* component) {
    if (component == nullptr || component == this) return;
    // Components of one owner hear of each other through the owner.
    if (owner_ == nullptr || component->owner_ != owner_) {
        if (std::find(freeNotifies_.begin(), freeNotifies_.end(), component) ==
            freeNotifies_.end()) {
            freeNotifies_.push_back(component);
            // Registers the other direction too, so whichever side dies first can clear both
            // lists. The recursion ends by itself: A adds B, B adds A, and the third call finds B
            // already in A's list.
            component->FreeNotification(this);
        }
    }
    // Set for siblings as well, which get no list entry; DestroyComponents relies on it to
    // announce the component before deleting it.
    state_.Include(csFreeNotification);
}

void TComponent::RemoveFreeNotification(TComponent* component) {
    if (component == nullptr || (freeNotifies_.empty() && component->freeNotifies_.empty())) return;
    DropFreeNotify(component);
    component->DropFreeNotify(this);
}

void TComponent::DropFreeNotify(TComponent* component) { Erase(freeNotifies_, component); }

void TComponent::DestroyComponents() {
    while (!components_.empty()) {
        TComponent* c = components_.back();
        // A component that others of this owner watch is announced first.
        if (c->state_.Contains(csFreeNotification)) {
            try {
                Notification(c, opRemove);
            } catch (...) {
            }
        }
        // Unlinking before the delete clears owner_, so the component's destructor does not notify
        // or unlink from this owner again.
        RemoveOwned(c);
        delete c;
    }
}

void TComponent::Destroying() {
    // Each owned component's destructor calls this again; the check stops it from walking an
    // already marked subtree once more.
    if (state_.Contains(csDestroying)) return;
    state_.Include(csDestroying);
    for (TComponent* c : components_) c->Destroying();
}

// Compares addresses only and does not dereference the argument, so EndLoading may pass a
// component that has since been freed.
bool TComponent::Owns(const TComponent* component, bool deep) const {
    for (const TComponent* c : components_)
        if (c == component || (deep && c->Owns(component, true))) return true;
    return false;
}

void TComponent::CollectTree(std::vector<TComponent*>& out) {
    // Owners come before what they own, which gives EndLoading its order of Loaded calls.
    out.push_back(this);
    for (TComponent* c : components_) c->CollectTree(out);
}

void TComponent::BeginLoading() {
    std::vector<TComponent*> tree;
    CollectTree(tree);
    for (TComponent* c : tree) c->state_.Include(csLoading).Include(csReading);
}

void TComponent::EndLoading() {
    std::vector<TComponent*> tree;
    CollectTree(tree);
    // Reading ends for the whole tree before the first Loaded call, so no component of the tree is
    // still marked csReading when another's Loaded looks at it.
    for (TComponent* c : tree) c->state_.Exclude(csReading);
    std::exception_ptr first;
    for (TComponent* c : tree) {
        // A Loaded before may have freed components: only those still in
        // this tree are called (found by address, never dereferenced first).
        if (c != this && !Owns(c, true)) continue;
        // An earlier Loaded may have finished this component already, for instance through a
        // nested EndLoading.
        if (!c->state_.Contains(csLoading)) continue;
        try {
            c->Loaded();
        } catch (...) {
            // One failing component does not keep the rest from loading: the first error is kept
            // and raised after the loop, later ones are dropped.
            if (!first) first = std::current_exception();
        }
        // Looked up again because Loaded may have freed the component itself. Clearing the flag
        // here also covers an override that skips the base or raises.
        if (c == this || Owns(c, true)) c->state_.Exclude(csLoading);
    }
    if (first) std::rethrow_exception(first);
}

void TComponent::Loaded() { state_.Exclude(csLoading); }

void TComponent::Notification(TComponent* component, TOperation operation) {
    // Drops the link on both sides, so a component being removed does not stay in this one's
    // free-notification list.
    if (operation == opRemove && component != nullptr) RemoveFreeNotification(component);
    // A receiver may free components of this owner: work from a copy and
    // call only those still owned. Until one leaves, every one is; only then
    // is each looked up, so a notice costs one pass over the family.
    const std::size_t n = components_.size();
    if (n == 0) return;
    // Families of up to 32 are copied to the stack, which spares a heap allocation at each level
    // of the tree.
    constexpr std::size_t kInline = 32;
    TComponent* inlineCopy[kInline];
    std::vector<TComponent*> heapCopy;
    TComponent** snapshot = inlineCopy;
    if (n > kInline) {
        heapCopy = components_;
        snapshot = heapCopy.data();
    } else {
        std::copy(components_.begin(), components_.end(), inlineCopy);
    }
    const std::uint64_t removals = removals_;
    // Newest first, as in destruction. A component added during the pass is not in the copy and
    // does not get this notice.
    for (std::size_t k = n; k-- > 0;) {
        TComponent* c = snapshot[k];
        if (removals_ != removals && std::find(components_.begin(), components_.end(), c) == components_.end())
            continue;
        c->Notification(component, operation);
    }
}

// ---------------------------------------------------------------------------
// The application object's exception handler

namespace {

// Constant initialization makes the handler usable even from constructors of static objects in
// other files.
constinit std::atomic<TExceptionHandler> gExceptionHandler{nullptr};

}  // namespace

// Returns the handler set before, so a caller can put it back; nullptr selects the stderr output.
TExceptionHandler SetApplicationExceptionHandler(TExceptionHandler Handler) {
    return gExceptionHandler.exchange(Handler);
}

void ApplicationHandleException(TObject* Sender) noexcept {
    // Must run inside a catch block, directly or through a call; with no exception being handled
    // there is nothing to report.
    if (!std::current_exception()) return;
    try {
        if (TExceptionHandler handler = gExceptionHandler.load()) {
            handler(Sender);
            return;
        }
        try {
            // Rethrows the exception being handled, only to learn its type and reach its message.
            throw;
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s\n", e.what());
        } catch (...) {
            std::fprintf(stderr, "Unknown exception\n");
        }
    } catch (...) {
        // A handler that raises has nowhere to raise to.
    }
}

}  // namespace rtl
