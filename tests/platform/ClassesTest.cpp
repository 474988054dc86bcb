/*
 * Exercises sets, pointer and string lists, bit arrays, memory streams and component ownership,
 * checking results along with the errors raised at the limits. The component tests work through
 * Probe, which appends what happens to it to a log shared by the probes of one test. Comparing the
 * whole log pins down the order of destruction, notices and loading, not just the end state. Each
 * log is declared before its probes, because their destructors still write to it.
 */
#include "platform/Classes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace rtl;

// ---------------------------------------------------------------------------
// Sets, lists and bits

enum class Color { Red, Green, Blue };
using Colors = TSet<Color, 3>;

TEST(Set, MembersAreBitsByOrdinal) {
    // A member's bit is 1 shifted left by its ordinal, so Red (0) and Blue (2) give 0b101.
    Colors s{Color::Red, Color::Blue};
    EXPECT_EQ(s.Bits(), 0b101u);
    EXPECT_TRUE(s.Contains(Color::Blue));
    EXPECT_FALSE(s.Contains(Color::Green));
    // Both calls change s itself and can be chained: 0b101 gains 0b010, then loses 0b001, which
    // leaves 0b110.
    s.Include(Color::Green).Exclude(Color::Red);
    EXPECT_EQ(s.Bits(), 0b110u);
    EXPECT_EQ(Colors::FromBits(0xFF).Bits(), 0b111u);  // bits above the members are dropped
    EXPECT_EQ((Colors{Color::Red, Color::Green} + Color::Blue).Bits(), 0b111u);
    EXPECT_EQ((Colors{Color::Red, Color::Green} - Color::Red), Colors(Color::Green));
    // The product is the intersection: 0b011 and 0b110 share only 0b010, which is Green.
    EXPECT_EQ((Colors{Color::Red, Color::Green} * Colors{Color::Green, Color::Blue}),
              Colors(Color::Green));
    EXPECT_TRUE(Colors().Empty());
}

TEST(List, KeepsOrderAndChecksIndexes) {
    int a = 1, b = 2, c = 3;
    TList<int> list;
    EXPECT_EQ(list.Add(&a), 0);
    EXPECT_EQ(list.Add(&c), 1);
    // Inserting at 1 moves c from index 1 to 2.
    list.Insert(1, &b);
    EXPECT_EQ(list.Count(), 3);
    EXPECT_EQ(list[1], &b);
    EXPECT_EQ(list.IndexOf(&c), 2);
    // Remove returns the index the item had, and -1 for an item that is not in the list.
    EXPECT_EQ(list.Remove(&a), 0);
    EXPECT_EQ(list.Remove(&a), -1);
    EXPECT_EQ(list.First(), &b);
    EXPECT_EQ(list.Last(), &c);
    try {
        // Two items are left, so 2 is the first index out of range.
        list.Delete(2);
        FAIL() << "no error";
    } catch (const EListError& e) {
        EXPECT_EQ(e.Message(), "List index out of bounds (2)");
    }
    EXPECT_THROW(list.Items(-1), EListError);
    EXPECT_THROW(list.Insert(3, &a), EListError);
    list.Clear();
    // An empty list has no first item, and asking for one raises an error instead of returning
    // null.
    EXPECT_THROW(list.First(), EListError);
}

TEST(Bits, GrowsOnSetAndFindsTheLowestClearBit) {
    TBits bits;
    // With no bits stored there is no clear bit to find, so the answer is the size, 0.
    EXPECT_EQ(bits.OpenBit(), 0);
    bits.SetBit(0, true);
    bits.SetBit(2, true);  // grows to 3 bits, bit 1 clear
    EXPECT_EQ(bits.Size(), 3);
    EXPECT_EQ(bits.OpenBit(), 1);
    bits.SetBit(1, true);
    EXPECT_EQ(bits.OpenBit(), 3);  // all set: the size
    bits.SetBit(0, false);
    EXPECT_EQ(bits.OpenBit(), 0);
    EXPECT_FALSE(bits.Bits(0));
    // Reading never grows the array: bit 3 is out of range at size 3, although setting it would be
    // allowed.
    EXPECT_THROW(bits.Bits(3), EBitsError);
    EXPECT_THROW(bits.Bits(-1), EBitsError);
    EXPECT_THROW(bits.SetBit(-1, true), EBitsError);
    EXPECT_THROW(bits.SetSize(-1), EBitsError);
    bits.SetSize(1);
    EXPECT_EQ(bits.Size(), 1);
}

// ---------------------------------------------------------------------------
// String lists

TEST(StringList, IndexOfIgnoresAsciiCaseUnlessAskedNotTo) {
    TStringList list;
    list.Add("Name");
    list.Add("City");
    list.Add("\xC9t\xE9");  // bytes above 127 are compared as they are
    EXPECT_EQ(list.IndexOf("CITY"), 1);
    EXPECT_EQ(list.IndexOf("name"), 0);
    // The whole text has to match; a leading part such as "Nam" is not enough.
    EXPECT_EQ(list.IndexOf("Nam"), -1);
    EXPECT_EQ(list.IndexOf("\xC9t\xE9"), 2);
    // In Latin-1 these two bytes are the capital and small form of one letter, but folding covers
    // ASCII letters only, so they differ.
    EXPECT_EQ(list.IndexOf("\xE9t\xE9"), -1);
    list.SetCaseSensitive(true);
    EXPECT_EQ(list.IndexOf("CITY"), -1);
    EXPECT_EQ(list.IndexOf("City"), 1);
}

TEST(StringList, KeepsBytesAndObjectsThroughInsertAndDelete) {
    // The list only refers to these objects. They live on the stack, so it must not free them.
    TObject o1, o2;
    TStringList list;
    // The explicit length keeps the NUL and the b after it; built from the literal alone, the
    // string would end after the a.
    const std::string withNul("a\0b", 3);
    list.AddObject(withNul, &o1);
    list.InsertObject(0, "first", &o2);
    list.Add("last");
    ASSERT_EQ(list.Count(), 3);
    EXPECT_EQ(list[1], withNul);
    EXPECT_EQ(list.IndexOf(std::string("a\0B", 3)), 1);
    // A comparison that stopped at the NUL would wrongly find this one.
    EXPECT_EQ(list.IndexOf("a"), -1);
    EXPECT_EQ(list.Objects(0), &o2);
    EXPECT_EQ(list.Objects(2), nullptr);
    EXPECT_EQ(list.IndexOfObject(&o1), 1);
    list.Delete(0);
    // Each object moves with its text: deleting entry 0 brings o1 down from index 1.
    EXPECT_EQ(list.Objects(0), &o1);
    list.Put(0, "x");
    EXPECT_EQ(list.Objects(0), &o1);  // replacing the text keeps the object
    try {
        list.Delete(2);
        FAIL() << "no error";
    } catch (const EStringListError& e) {
        EXPECT_EQ(e.Message(), "List index out of bounds (2)");
    }
    EXPECT_THROW(list.Insert(-1, "y"), EStringListError);
}

TEST(StringList, AssignAndAddStringsToItself) {
    TObject o;
    TStringList a;
    a.AddObject("x", &o);
    a.Add("y");
    // Only the two entries present at the start may be copied; a loop running up to the growing
    // count would never end.
    a.AddStrings(a);
    ASSERT_EQ(a.Count(), 4);
    EXPECT_EQ(a[2], "x");
    EXPECT_EQ(a.Objects(2), &o);
    TStringList b;
    b.Add("old");
    // Assign replaces the contents, so "old" is gone and the count is 4, not 5.
    b.Assign(a);
    EXPECT_EQ(b.Count(), 4);
    EXPECT_EQ(b[3], "y");
    // Clearing the target before copying would empty the list here, as source and target are the
    // same.
    b.Assign(b);
    EXPECT_EQ(b.Count(), 4);
}

// ---------------------------------------------------------------------------
// Streams

TEST(MemoryStream, ReadsWritesSeeksAndFillsGapsWithZero) {
    TMemoryStream s;
    s.WriteBuffer("abc", 3);
    EXPECT_EQ(s.Position(), 3);
    // A position past the end is allowed. The write at 5 fills bytes 3 and 4 with zero and brings
    // the size to 6.
    s.SetPosition(5);
    s.WriteBuffer("z", 1);
    EXPECT_EQ(s.Size(), 6);
    EXPECT_EQ(std::memcmp(s.Memory(), "abc\0\0z", 6), 0);

    char buf[8] = {};
    s.SetPosition(4);
    EXPECT_EQ(s.Read(buf, 8), 2);  // only what is there
    EXPECT_EQ(s.Read(buf, 8), 0);
    s.SetPosition(4);
    // Only two bytes remain after position 4. Read would return 2, whereas ReadBuffer needs all
    // three and throws.
    EXPECT_THROW(s.ReadBuffer(buf, 3), EReadError);

    // Offsets from the end are added to the size: 6 - 2 = 4.
    EXPECT_EQ(s.Seek(-2, soEnd), 4);
    EXPECT_EQ(s.Seek(1, soCurrent), 5);
    s.SetSize(2);  // the position moves back to the new end
    EXPECT_EQ(s.Position(), 2);
    EXPECT_THROW(s.SetSize(-1), EStreamError);

    s.SetPosition(-1);  // a position before the start moves nothing
    EXPECT_EQ(s.Read(buf, 1), 0);
    EXPECT_EQ(s.Write("q", 1), 0);
    EXPECT_EQ(s.Size(), 2);

    // A write across the end overwrites what is there and appends the rest.
    s.SetPosition(1);
    s.WriteBuffer("xyz", 3);
    EXPECT_EQ(s.Size(), 4);
    EXPECT_EQ(s.Position(), 4);
    EXPECT_EQ(std::memcmp(s.Memory(), "axyz", 4), 0);
}

TEST(MemoryStream, CopyFromWholeOrPartAndLoadSave) {
    TMemoryStream src;
    std::vector<std::uint8_t> data(200000);
    // The cast keeps the low byte, and as 7 is odd the pattern repeats only every 256 bytes. Data
    // shifted by any other distance therefore fails the comparison.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
    src.WriteBuffer(data.data(), static_cast<std::int64_t>(data.size()));

    TMemoryStream whole;
    // Writing left src at its end, so a copy from the current position would find nothing; a count
    // of 0 has to rewind first.
    EXPECT_EQ(whole.CopyFrom(src, 0), 200000);  // 0: all of it, from the start
    ASSERT_EQ(whole.Size(), 200000);
    EXPECT_EQ(std::memcmp(whole.Memory(), data.data(), data.size()), 0);

    TMemoryStream part;
    // With a count above 0 the copy starts at the current position, hence data[10] as the first
    // byte.
    src.SetPosition(10);
    EXPECT_EQ(part.CopyFrom(src, 5), 5);
    EXPECT_EQ(part.Memory()[0], data[10]);
    src.SetPosition(199999);
    // One byte is left at 199999, so a request for two cannot be met in full and throws.
    EXPECT_THROW(part.CopyFrom(src, 2), EReadError);
    EXPECT_THROW(part.CopyFrom(src, -1), EStreamError);

    TMemoryStream loaded;
    // Loading takes the whole source wherever its position stands, here close to the end after the
    // copies above.
    loaded.LoadFromStream(src);
    EXPECT_EQ(loaded.Size(), 200000);
    TMemoryStream saved;
    loaded.SaveToStream(saved);
    EXPECT_EQ(std::memcmp(saved.Memory(), data.data(), data.size()), 0);
    loaded.Clear();
    EXPECT_EQ(loaded.Size(), 0);
    EXPECT_EQ(loaded.Position(), 0);
}

// ---------------------------------------------------------------------------
// Components

namespace {

// Records what happens to it in a shared log and keeps one watched pointer,
// which it drops on opRemove as a real component would.
class Probe : public TComponent {
public:
    // The base constructor has already attached the component to its owner when SetName runs. If
    // the name is refused, the exception leaves this body, ~Probe does not run, and the base
    // destructor has to detach the component again.
    Probe(TComponent* owner, std::string name, std::vector<std::string>* log)
        : TComponent(owner), log_(log) {
        SetName(name);
    }
    ~Probe() override {
        // Name and state can still be read because the base destructor runs after this body. The
        // "+d" shows that csDestroying was already set by then, as it is for components freed by
        // an owner that is itself being deleted.
        log_->push_back("~" + Name() + (ComponentState().Contains(csDestroying) ? "+d" : ""));
    }
    void Watch(TComponent* c) {
        watched = c;
        // Registration is needed when the two have different owners; siblings hear of a removal
        // through their common owner.
        c->FreeNotification(this);
    }
    void Notification(TComponent* c, TOperation op) override {
        TComponent::Notification(c, op);
        // After a plain delete this notice arrives when the destructor body of c has already run,
        // so only the TComponent part of c may be used. Its name is still readable there. Dropping
        // the pointer keeps it from dangling.
        if (op == opRemove && c == watched) {
            log_->push_back(Name() + " lost " + c->Name());
            watched = nullptr;
        }
        if (op == opInsert && c != this) {
            // The newcomer is whole: its own type is visible here.
            log_->push_back(Name() + " met " + c->Name() +
                            (dynamic_cast<Probe*>(c) != nullptr ? " as Probe" : ""));
        }
        if (op == opRemove && c == killOnRemoveOf && victim != nullptr) {
            TComponent* v = victim;
            // Cleared before the delete, because deleting v sends further notices to this probe
            // while it is still in here.
            victim = nullptr;
            delete v;
        }
    }
    void Loaded() override {
        TComponent::Loaded();
        // Logged before the possible throw, so the log shows that a failing component was reached
        // too.
        log_->push_back("loaded " + Name() + " value " + std::to_string(value));
        if (failOnLoad) throw Exception("load of " + Name() + " failed");
    }
    // A property whose setter only records while the component is read.
    void SetValue(int v) {
        // While csReading is set, the number waits in streamed and value stays as it was.
        if (ComponentState().Contains(csReading))
            streamed = v;
        else
            value = v;
    }

    TComponent* watched = nullptr;
    // When the removal of this component is announced, victim is deleted from inside the notice.
    TComponent* killOnRemoveOf = nullptr;
    TComponent* victim = nullptr;
    int value = 0;
    int streamed = 0;
    bool failOnLoad = false;

private:
    // Not owned; it must outlive the probe.
    std::vector<std::string>* log_;
};

using Log = std::vector<std::string>;

}  // namespace

TEST(Component, OwnerFreesWhatItOwnsLastFirstAndMarksItDestroying) {
    Log log;
    auto* root = new Probe(nullptr, "root", &log);
    auto* a = new Probe(root, "a", &log);
    // Owned by a, not by root, so root counts two components. It is freed when the base part of a
    // goes, which is why "~a+d" comes before "~a1+d".
    new Probe(a, "a1", &log);
    new Probe(root, "b", &log);
    EXPECT_EQ(root->ComponentCount(), 2);
    EXPECT_EQ(root->Components(0), a);
    EXPECT_EQ(a->Owner(), root);
    delete root;
    // root's own destructor body runs before the base frees the owned ones;
    // the owned ones see csDestroying, set before any of them went.
    EXPECT_EQ(log, (Log{"~root", "~b+d", "~a+d", "~a1+d"}));
}

TEST(Component, DeletingAnOwnedComponentTellsItsOwnerFamily) {
    Log log;
    Probe root(nullptr, "root", &log);
    auto* a = new Probe(&root, "a", &log);
    auto* b = new Probe(&root, "b", &log);
    b->watched = a;  // siblings need no registration
    // The notice reaches b through root. The root probe is told as well but watches nothing, so it
    // logs nothing.
    delete a;
    EXPECT_EQ(root.ComponentCount(), 1);
    EXPECT_EQ(b->watched, nullptr);
    EXPECT_EQ(log, (Log{"~a", "b lost a"}));
}

TEST(Component, FreeNotificationAcrossOwnersWorksBothWays) {
    Log log;
    {
        auto* watched = new Probe(nullptr, "w", &log);
        auto* watcher = new Probe(nullptr, "v", &log);
        watcher->Watch(watched);
        // The two share no owner, so only the registration made in Watch can carry this notice.
        delete watched;
        EXPECT_EQ(watcher->watched, nullptr);
        delete watcher;
    }
    EXPECT_EQ(log, (Log{"~w", "v lost w", "~v"}));
    log.clear();
    {
        // The watcher goes first: the watched one must not call it later
        // (AddressSanitizer reports the use after free otherwise).
        Probe ownerA(nullptr, "A", &log);
        auto* watched = new Probe(&ownerA, "w", &log);
        auto* watcher = new Probe(nullptr, "v", &log);
        watcher->Watch(watched);
        delete watcher;
        delete watched;
    }
    EXPECT_EQ(log, (Log{"~v", "~w", "~A"}));
}

TEST(Component, RemoveFreeNotificationStopsTheNotice) {
    Log log;
    auto* watched = new Probe(nullptr, "w", &log);
    Probe watcher(nullptr, "v", &log);
    watcher.Watch(watched);
    // Undoes the registration from Watch, the only tie between these two.
    watched->RemoveFreeNotification(&watcher);
    delete watched;
    EXPECT_EQ(watcher.watched, watched);  // not told: it had unregistered
    watcher.watched = nullptr;
}

TEST(Component, WatchedSiblingIsAnnouncedWhenTheOwnerGoes) {
    Log log;
    {
        Probe root(nullptr, "root", &log);
        auto* watcher = new Probe(&root, "v", &log);
        auto* watched = new Probe(&root, "w", &log);  // freed first (last made)
        watcher->Watch(watched);
        EXPECT_TRUE(watched->ComponentState().Contains(csFreeNotification));
        // Here the notice comes before the destructor of w, so "v lost w" stands before "~w";
        // after a plain delete the two are the other way round. No "+d" appears, since root itself
        // is not being destroyed.
        root.DestroyComponents();
        EXPECT_EQ(root.ComponentCount(), 0);
    }
    EXPECT_EQ(log, (Log{"v lost w", "~w", "~v", "~root"}));
}

TEST(Component, CreateComponentIntroducesTheWholeNewcomer) {
    Log log;
    Probe root(nullptr, "root", &log);
    CreateComponent<Probe>(&root, "a", &log);
    // Drops the notice root received about a, so that only those about b are compared.
    log.clear();
    auto* b = CreateComponent<Probe>(&root, "b", &log);
    EXPECT_EQ(b->Owner(), &root);
    // The sibling is told before the owner, and b skips the notice about itself. "as Probe" proves
    // that the notice is sent after construction: during the base constructor the dynamic_cast
    // would give null.
    EXPECT_EQ(log, (Log{"a met b as Probe", "root met b as Probe"}));
}

TEST(Component, ReceiverMayFreeAnotherComponentDuringANotice) {
    Log log;
    Probe root(nullptr, "root", &log);
    auto* x = new Probe(&root, "x", &log);
    auto* y = new Probe(&root, "y", &log);
    auto* z = new Probe(&root, "z", &log);
    z->killOnRemoveOf = x;
    z->victim = y;  // z is told first (last to first) and frees y, which is then skipped
    delete x;
    EXPECT_EQ(root.ComponentCount(), 1);
    // Both x and y are gone, so z has moved from index 2 to 0. A walk that still visited y would
    // touch freed memory.
    EXPECT_EQ(root.Components(0), z);
}

TEST(Component, InsertAndRemoveMoveOwnership) {
    Log log;
    Probe a(nullptr, "a", &log);
    Probe b(nullptr, "b", &log);
    auto* c = new Probe(&a, "c", &log);
    // A component has one owner at a time, so inserting c into b takes it out of a.
    b.InsertComponent(c);
    EXPECT_EQ(c->Owner(), &b);
    EXPECT_EQ(a.ComponentCount(), 0);
    EXPECT_THROW(c->InsertComponent(&b), EComponentError);  // b would own itself
    // Without an owner nothing frees c any more, so the test has to delete it.
    b.RemoveComponent(c);
    EXPECT_EQ(c->Owner(), nullptr);
    delete c;
    EXPECT_EQ(b.ComponentCount(), 0);
}

TEST(Component, NamesAreUniqueAmongSiblingsWithoutRegardToCase) {
    Log log;
    Probe root(nullptr, "root", &log);
    auto* a = new Probe(&root, "Session1", &log);
    EXPECT_THROW(new Probe(&root, "SESSION1", &log), EComponentError);
    EXPECT_EQ(root.ComponentCount(), 1);  // the failed one left its owner again
    a->SetName("SESSION1");               // its own name in another case
    EXPECT_EQ(a->Name(), "SESSION1");
    Probe other(nullptr, "Session1", &log);  // another owner: no clash
}

TEST(Component, LoadingRecordsPropertiesThenCallsLoadedOwnerFirst) {
    Log log;
    Probe root(nullptr, "root", &log);
    auto* a = new Probe(&root, "a", &log);
    auto* b = new Probe(&root, "b", &log);
    // Loading started on the owner covers the components it owns as well.
    root.BeginLoading();
    EXPECT_TRUE(a->ComponentState().Contains(csLoading));
    a->SetValue(7);
    EXPECT_EQ(a->value, 0);
    EXPECT_EQ(a->streamed, 7);
    // Takes the recorded 7 over by hand, as Probe's Loaded does not do it; the log then shows
    // "value 7".
    a->value = a->streamed;
    a->failOnLoad = true;
    try {
        // The error thrown by a is held back until b has been loaded and the states are cleared,
        // and only then reaches the caller. Otherwise b would stay marked as loading.
        root.EndLoading();
        FAIL() << "no error";
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), "load of a failed");
    }
    EXPECT_EQ(log, (Log{"loaded root value 0", "loaded a value 7", "loaded b value 0"}));
    for (TComponent* c : {static_cast<TComponent*>(&root), static_cast<TComponent*>(a),
                          static_cast<TComponent*>(b)})
        EXPECT_TRUE(c->ComponentState().Empty());
    // With reading over, the same setter now writes straight to value.
    b->SetValue(3);
    EXPECT_EQ(b->value, 3);
}
