#pragma once
// The class library's basic classes as the engine uses them: bit sets of
// enumerations, pointer lists (plain and guarded by a lock), growable bit
// arrays, string lists, byte streams, components with owners and free
// notification, and the application object's exception handler.

#include "platform/Exceptions.h"

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <vector>

namespace rtl {

// ---------------------------------------------------------------------------
// Errors of these classes.

class EListError : public Exception { using Exception::Exception; };
class EStringListError : public Exception { using Exception::Exception; };
class EBitsError : public Exception { using Exception::Exception; };
class EStreamError : public Exception { using Exception::Exception; };
class EReadError : public EStreamError { using EStreamError::EStreamError; };
class EWriteError : public EStreamError { using EStreamError::EStreamError; };
class EComponentError : public Exception { using Exception::Exception; };

// "List index out of bounds (%d)", shared by the list classes.
[[noreturn]] void RaiseListIndexError(int index);

// ---------------------------------------------------------------------------
// TSet: a set of the members of an enumeration whose N members have the
// ordinals 0 to N-1; member i is bit i, as the stored forms expect.

template <class E, unsigned N>
class TSet {
    static_assert(N > 0 && N <= 32, "a set holds at most 32 members");

public:
    static constexpr std::uint32_t kMask =
        N == 32 ? 0xFFFFFFFFu : ((std::uint32_t{1} << N) - 1u);

    constexpr TSet() = default;
    constexpr TSet(E member) : bits_(Bit(member)) {}  // NOLINT: a member is a one-member set
    constexpr TSet(std::initializer_list<E> members) {
        for (E m : members) bits_ |= Bit(m);
    }

    // The set whose members are the bits of Bits; bits above the enumeration are dropped.
    static constexpr TSet FromBits(std::uint32_t bits) {
        TSet s;
        s.bits_ = bits & kMask;
        return s;
    }
    constexpr std::uint32_t Bits() const { return bits_; }

    constexpr bool Contains(E member) const { return (bits_ & Bit(member)) != 0; }
    constexpr bool Empty() const { return bits_ == 0; }

    constexpr TSet& Include(E member) { bits_ |= Bit(member); return *this; }
    constexpr TSet& Exclude(E member) { bits_ &= ~Bit(member); return *this; }

    friend constexpr TSet operator+(TSet a, TSet b) { return FromBits(a.bits_ | b.bits_); }
    friend constexpr TSet operator-(TSet a, TSet b) { return FromBits(a.bits_ & ~b.bits_); }
    friend constexpr TSet operator*(TSet a, TSet b) { return FromBits(a.bits_ & b.bits_); }
    friend constexpr bool operator==(TSet a, TSet b) { return a.bits_ == b.bits_; }

private:
    static constexpr std::uint32_t Bit(E member) {
        return std::uint32_t{1} << static_cast<unsigned>(member);
    }
    std::uint32_t bits_ = 0;
};

// ---------------------------------------------------------------------------
// TObject: the common base of the class-library objects that are handed
// around as "some object" (event senders, objects attached to string entries).

class TObject {
public:
    TObject() = default;
    TObject(const TObject&) = default;
    TObject& operator=(const TObject&) = default;
    virtual ~TObject() = default;
};

using TNotifyEvent = std::function<void(TObject* Sender)>;

// ---------------------------------------------------------------------------
// TList: an ordered list of pointers it does not own. Indexes are 0-based;
// an index outside the list raises EListError.

template <class T>
class TList {
public:
    int Count() const { return static_cast<int>(items_.size()); }
    bool Empty() const { return items_.empty(); }

    T* Items(int index) const {
        Check(index);
        return items_[static_cast<std::size_t>(index)];
    }
    T* operator[](int index) const { return Items(index); }
    void SetItem(int index, T* item) {
        Check(index);
        items_[static_cast<std::size_t>(index)] = item;
    }
    T* First() const { return Items(0); }
    T* Last() const { return Items(Count() - 1); }

    int Add(T* item) {
        items_.push_back(item);
        return Count() - 1;
    }
    void Insert(int index, T* item) {
        if (index < 0 || index > Count()) RaiseListIndexError(index);
        items_.insert(items_.begin() + index, item);
    }
    void Delete(int index) {
        Check(index);
        items_.erase(items_.begin() + index);
    }
    // Removes the first occurrence of Item; its former index, or -1.
    int Remove(T* item) {
        int i = IndexOf(item);
        if (i >= 0) Delete(i);
        return i;
    }
    int IndexOf(const T* item) const {
        for (std::size_t i = 0; i < items_.size(); ++i)
            if (items_[i] == item) return static_cast<int>(i);
        return -1;
    }
    void Clear() { items_.clear(); }

    auto begin() const { return items_.begin(); }
    auto end() const { return items_.end(); }

private:
    void Check(int index) const {
        if (index < 0 || index >= Count()) RaiseListIndexError(index);
    }
    std::vector<T*> items_;
};

// How a list that refuses duplicates treats one.
enum TDuplicates { dupIgnore, dupAccept, dupError };

// TThreadList: a TList behind its own re-entrant lock. LockList/UnlockList
// bracket any longer work on the list; Lock() gives the same as a guard.
template <class T>
class TThreadList {
public:
    class Locked {
    public:
        explicit Locked(TThreadList& owner) : owner_(&owner) { owner_->mutex_.lock(); }
        Locked(const Locked&) = delete;
        Locked& operator=(const Locked&) = delete;
        ~Locked() { owner_->mutex_.unlock(); }
        TList<T>& operator*() const { return owner_->list_; }
        TList<T>* operator->() const { return &owner_->list_; }

    private:
        TThreadList* owner_;
    };

    TList<T>& LockList() {
        mutex_.lock();
        return list_;
    }
    void UnlockList() { mutex_.unlock(); }
    Locked Lock() { return Locked(*this); }

    TDuplicates Duplicates() const { return duplicates_; }
    void SetDuplicates(TDuplicates value) { duplicates_ = value; }

    // Adds Item unless it is listed already: then dupIgnore does nothing and
    // dupError raises EListError.
    void Add(T* item) {
        Locked l(*this);
        if (duplicates_ == dupAccept || list_.IndexOf(item) < 0) {
            list_.Add(item);
        } else if (duplicates_ == dupError) {
            throw EListError("List does not allow duplicates");
        }
    }
    void Remove(T* item) {
        Locked l(*this);
        list_.Remove(item);
    }
    void Clear() {
        Locked l(*this);
        list_.Clear();
    }

private:
    std::recursive_mutex mutex_;
    TList<T> list_;
    TDuplicates duplicates_ = dupIgnore;
};

// ---------------------------------------------------------------------------
// TBits: a growable array of bits, all clear when made.

class TBits {
public:
    int Size() const { return static_cast<int>(bits_.size()); }
    // A larger size adds clear bits; a negative size raises EBitsError.
    void SetSize(int size);
    // Reading a bit at or beyond Size raises EBitsError; setting one there
    // enlarges the array first. Negative indexes raise EBitsError.
    bool Bits(int index) const;
    void SetBit(int index, bool value);
    // The index of the lowest clear bit, or Size when every bit is set.
    int OpenBit() const;

private:
    std::vector<bool> bits_;
};

// ---------------------------------------------------------------------------
// TStrings: an ordered list of strings (8-bit, may hold any byte), each with
// an optional object that the list does not own. TStringList is the one
// implementation the engine uses; other lists of lines (controls of the
// program) can implement the abstract operations as well.

class TStrings : public TObject {
public:
    virtual int Count() const = 0;
    virtual const std::string& Get(int index) const = 0;
    virtual void Put(int index, const std::string& s) = 0;
    virtual TObject* GetObject(int index) const = 0;
    virtual void PutObject(int index, TObject* object) = 0;
    virtual void Insert(int index, const std::string& s) = 0;
    virtual void Delete(int index) = 0;
    virtual void Clear() = 0;

    const std::string& Strings(int index) const { return Get(index); }
    const std::string& operator[](int index) const { return Get(index); }
    TObject* Objects(int index) const { return GetObject(index); }

    // Appends and returns the new entry's index.
    virtual int Add(const std::string& s);
    int AddObject(const std::string& s, TObject* object);
    void InsertObject(int index, const std::string& s, TObject* object);
    // The first entry equal to S, compared by CompareStrings; -1 if none.
    virtual int IndexOf(const std::string& s) const;
    int IndexOfObject(const TObject* object) const;
    // Replaces the entries (and objects) by those of Source.
    void Assign(const TStrings& source);
    void AddStrings(const TStrings& source);

protected:
    // Negative, zero or positive like a comparison. The base compares
    // without regard to ASCII letter case, independent of the locale.
    virtual int CompareStrings(const std::string& a, const std::string& b) const;
};

class TStringList : public TStrings {
public:
    TStringList() = default;
    TStringList(const TStringList& other) : TStrings(), items_(other.items_),
        caseSensitive_(other.caseSensitive_) {}
    TStringList& operator=(const TStringList& other) {
        items_ = other.items_;
        caseSensitive_ = other.caseSensitive_;
        return *this;
    }

    int Count() const override { return static_cast<int>(items_.size()); }
    const std::string& Get(int index) const override;
    void Put(int index, const std::string& s) override;
    TObject* GetObject(int index) const override;
    void PutObject(int index, TObject* object) override;
    void Insert(int index, const std::string& s) override;
    void Delete(int index) override;
    void Clear() override { items_.clear(); }

    // False (the default): IndexOf ignores ASCII letter case.
    bool CaseSensitive() const { return caseSensitive_; }
    void SetCaseSensitive(bool value) { caseSensitive_ = value; }

protected:
    int CompareStrings(const std::string& a, const std::string& b) const override;

private:
    struct Item {
        std::string s;
        TObject* object = nullptr;
    };
    void Check(int index) const;
    std::vector<Item> items_;
    bool caseSensitive_ = false;
};

// ---------------------------------------------------------------------------
// TStream: a byte stream with a position. Positions and sizes are 64-bit.

enum TSeekOrigin { soBeginning, soCurrent, soEnd };

class TStream : public TObject {
public:
    // Reads or writes up to Count bytes at the position and advances it;
    // the number of bytes moved.
    virtual std::int64_t Read(void* buffer, std::int64_t count) = 0;
    virtual std::int64_t Write(const void* buffer, std::int64_t count) = 0;
    // The new position.
    virtual std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) = 0;

    std::int64_t Position() { return Seek(0, soCurrent); }
    void SetPosition(std::int64_t position) { Seek(position, soBeginning); }
    virtual std::int64_t Size();
    virtual void SetSize(std::int64_t size) = 0;

    // As Read and Write, but moving fewer than Count bytes raises
    // EReadError "Stream read error" or EWriteError "Stream write error".
    void ReadBuffer(void* buffer, std::int64_t count);
    void WriteBuffer(const void* buffer, std::int64_t count);

    // Copies Count bytes from Source's position; a Count of 0 copies the
    // whole of Source from its start. The number of bytes copied.
    std::int64_t CopyFrom(TStream& source, std::int64_t count);
};

// TMemoryStream: the bytes live in memory. Writing past the end enlarges
// the stream; bytes of a gap left by seeking past the end read as zero.
class TMemoryStream : public TStream {
public:
    std::int64_t Read(void* buffer, std::int64_t count) override;
    std::int64_t Write(const void* buffer, std::int64_t count) override;
    std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override;
    std::int64_t Size() override { return static_cast<std::int64_t>(data_.size()); }
    // A negative size raises EStreamError; a position beyond the new end
    // moves to the end.
    void SetSize(std::int64_t size) override;

    void Clear();
    // Valid until the size changes.
    std::uint8_t* Memory() { return data_.data(); }
    const std::uint8_t* Memory() const { return data_.data(); }
    // Replaces the contents by the whole of Stream (from its start).
    void LoadFromStream(TStream& stream);
    // Writes the whole contents to Stream at its position.
    void SaveToStream(TStream& stream) const;

private:
    std::vector<std::uint8_t> data_;
    std::int64_t position_ = 0;
};

// ---------------------------------------------------------------------------
// TComponent: an object with a name, an owner that frees it, the components
// it owns, a state and free notification.
//
// Ownership: a component made with an owner is freed by that owner; it can
// also be deleted earlier, which takes it out of its owner. Owned components
// live on the heap. CreateComponent<T>(Owner, ...) makes one and then tells
// the owner and the owner's components of it (opInsert); C++ cannot make that
// call from the base constructor, because the new object is not yet whole.
//
// Free notification: A.FreeNotification(B) asks that B hear
// Notification(A, opRemove) when A goes, and the other way round. Components
// of one owner need no registration: removing one from its owner tells the
// owner and all of its components. A receiver drops its pointers to the
// component named in opRemove; it must not call that component, which is
// being torn down.
//
// Destruction: ~TComponent marks the component and what it owns csDestroying,
// tells the registered components, frees the owned components (last first)
// and leaves its owner. These steps run after the derived destructors, so a
// class whose owned components or partners call back into it while they go
// calls Destroying() and DestroyComponents() at the top of its own destructor.
// Exceptions of receivers are swallowed during destruction.

enum TOperation { opInsert, opRemove };

enum TComponentStateItem {
    csLoading,            // between BeginLoading and the end of Loaded
    csReading,            // properties are being read: setters only record
    csDestroying,         // the component is being freed
    csDesigning,          // the component is being designed, not run
    csFreeNotification,   // another component of the same owner watches it
};
using TComponentState = TSet<TComponentStateItem, 5>;

class TComponent : public TObject {
public:
    explicit TComponent(TComponent* owner);
    TComponent(const TComponent&) = delete;
    TComponent& operator=(const TComponent&) = delete;
    ~TComponent() override;

    TComponent* Owner() const { return owner_; }
    const std::string& Name() const { return name_; }
    virtual void SetName(const std::string& newName);

    int ComponentCount() const { return static_cast<int>(components_.size()); }
    TComponent* Components(int index) const;

    TComponentState ComponentState() const { return state_; }
    void SetDesigning(bool value, bool setChildren = true);

    // Makes this component the owner of Component (taking it from its former
    // owner), then tells this component and what it owns (opInsert).
    void InsertComponent(TComponent* component);
    // Tells this component and what it owns (opRemove), then gives up
    // ownership: the caller is responsible for Component from then on.
    void RemoveComponent(TComponent* component);

    void FreeNotification(TComponent* component);
    void RemoveFreeNotification(TComponent* component);

    // Frees every owned component, the last first.
    void DestroyComponents();
    // Marks this component and what it owns (at every depth) csDestroying.
    void Destroying();

    // Stand-in for reading a form: BeginLoading marks this component and
    // what it owns csLoading and csReading; after the properties are set,
    // EndLoading clears csReading and calls Loaded on each of them, this one
    // first. Every component gets its Loaded even when one raises; the first
    // exception is raised again at the end.
    void BeginLoading();
    void EndLoading();

    // The base of both clears csLoading and passes the notification on to
    // the owned components; overrides call it first.
    virtual void Loaded();
    virtual void Notification(TComponent* component, TOperation operation);

private:
    void InsertOwned(TComponent* component);
    void RemoveOwned(TComponent* component);
    void DropFreeNotify(TComponent* component);
    bool Owns(const TComponent* component, bool deep) const;
    void CollectTree(std::vector<TComponent*>& out);

    TComponent* owner_ = nullptr;
    std::string name_;
    TComponentState state_;
    std::vector<TComponent*> components_;   // owned
    std::vector<TComponent*> freeNotifies_;  // not owned, registered both ways
    // Counts the components that left: a notice in progress sees whether the
    // family it walks is still whole.
    std::uint64_t removals_ = 0;
};

// Makes a component of type T with Owner (which may be null; the caller then
// owns the result) and lets the owner's family hear of it once it is whole.
template <class T, class... Args>
T* CreateComponent(TComponent* owner, Args&&... args) {
    T* component = new T(owner, std::forward<Args>(args)...);
    if (owner != nullptr) {
        try {
            owner->Notification(component, opInsert);
        } catch (...) {
            delete component;
            throw;
        }
    }
    return component;
}

// ---------------------------------------------------------------------------
// The application object's exception handler.

// Called while an exception is being handled (from inside a catch block), so
// that it can inspect it with `throw;`; Sender is the object that handed it
// on. A handler must not raise.
using TExceptionHandler = void (*)(TObject* Sender);

// Installs the program's handler (nullptr: none) and returns the one before.
// Meant for start-up and tests; safe against concurrent calls of
// ApplicationHandleException.
TExceptionHandler SetApplicationExceptionHandler(TExceptionHandler Handler);

// Hands the exception being handled to the installed handler. Without one its
// message goes to standard error, as a program without windows shows it.
// Outside a catch block it does nothing. Never raises; callable from any
// thread.
void ApplicationHandleException(TObject* Sender) noexcept;

}  // namespace rtl
