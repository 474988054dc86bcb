// Field data of TEmberDataset: every stored type through the record buffer,
// null rules, the record-id field, calculated fields and BLOB streams.

#include "dataset/DatasetTestUtil.h"
#include "platform/DateUtils.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using namespace dstest;

// Runs four field tests once per store kind, each on a Store and table of its own built from the
// test parameter. Values are set through the field objects of an open dataset, posted, then read
// back through a dataset opened later, a second open one, or the same one. A dataset is refreshed
// before it is expected to show rows that came from elsewhere. One test goes below the fields and
// inserts a raw record image, to reach a state the setters are not used for.
class DatasetFieldsTest : public ::testing::TestWithParam<Kind> {
protected:
    std::string Table(const std::string& base) const { return TableNameFor(base, GetParam()); }
};

// Shared by the first two tests. The sizes fit the test values exactly: "twelve chars" fills all
// 12 characters of S, and the byte string fills all 3 bytes of By.
void AllTypes(rtl::TFieldDefs& f, rtl::TIndexDefs&) {
    f.Add("ID", rtl::ftAutoInc);
    f.Add("S", rtl::ftString, 12);
    f.Add("Small", rtl::ftSmallint);
    f.Add("Int", rtl::ftInteger);
    f.Add("W", rtl::ftWord);
    f.Add("B", rtl::ftBoolean);
    f.Add("F", rtl::ftFloat);
    f.Add("C", rtl::ftCurrency);
    f.Add("Dec", rtl::ftBCD);
    f.Add("D", rtl::ftDate);
    f.Add("T", rtl::ftTime);
    f.Add("DT", rtl::ftDateTime);
    f.Add("By", rtl::ftBytes, 3);
    f.Add("WS", rtl::ftWideString, 10);
    f.Add("L", rtl::ftLargeint);
    f.Add("M", rtl::ftMemo);
}

TEST_P(DatasetFieldsTest, EveryStoredTypeRoundTripsThroughTheRecordBuffer) {
    Store s(GetParam());
    CreateTable(s, Table("Types"), AllTypes);
    // A leap day and a time with a millisecond part, so that a lost day or a dropped fraction
    // shows up in the comparison.
    const rtl::TDateTime day = rtl::EncodeDate(2024, 2, 29);
    const rtl::TDateTime time = rtl::EncodeTime(13, 45, 30, 250);
    {
        // The block ends the writing dataset before another is opened, so the checks below read
        // stored values and not what is left in the writer's buffer.
        auto t = OpenTable(s, Table("Types"));
        t->Append();
        t->FieldByName("S")->SetAsString("twelve chars");
        // The integers sit at or near the edge of their type: -32768 is the lowest signed 16-bit
        // value and 65535 the highest unsigned one, so a wrong width or sign changes the result.
        t->FieldByName("Small")->SetAsInteger(-32768);
        t->FieldByName("Int")->SetAsInteger(-2000000000);
        t->FieldByName("W")->SetAsInteger(65535);
        t->FieldByName("B")->SetAsBoolean(true);
        t->FieldByName("F")->SetAsFloat(-1.5e300);
        t->FieldByName("C")->SetAsCurrency(12.25);
        t->FieldByName("Dec")->SetAsFloat(3.1416);
        t->FieldByName("D")->SetAsDateTime(day);
        t->FieldByName("T")->SetAsDateTime(time);
        t->FieldByName("DT")->SetAsDateTime(day + time);
        // The explicit length matters: without it the string would end at the zero byte and hold
        // one byte instead of three.
        t->FieldByName("By")->SetAsString(std::string("\x01\x00\xFF", 3));
        t->FieldByName("WS")->SetAsWideString(u"Gr\u00FC\u00DFe");
        t->FieldByName("L")->SetAsLargeInt(-9000000000000000000LL);
        t->FieldByName("M")->SetAsString(std::string(5000, 'm'));
        t->Post();
        // A second, empty record: every field null.
        t->Append();
        t->Post();
    }
    auto t = OpenTable(s, Table("Types"));
    t->First();
    EXPECT_EQ(t->FieldByName("S")->AsString(), "twelve chars");
    EXPECT_EQ(t->FieldByName("Small")->AsInteger(), -32768);
    EXPECT_EQ(t->FieldByName("Int")->AsInteger(), -2000000000);
    EXPECT_EQ(t->FieldByName("W")->AsInteger(), 65535);
    EXPECT_TRUE(t->FieldByName("B")->AsBoolean());
    EXPECT_EQ(t->FieldByName("F")->AsFloat(), -1.5e300);
    EXPECT_EQ(t->FieldByName("C")->AsCurrency(), 12.25);
    // 3.1416 has no exact binary form, so a few units of rounding are allowed. 12.25 above is
    // exact in binary and can be compared with equality.
    EXPECT_DOUBLE_EQ(t->FieldByName("Dec")->AsFloat(), 3.1416);
    EXPECT_EQ(t->FieldByName("D")->AsDateTime(), day);
    // The unit is days, so 1e-9 is about 0.09 ms. Rounding passes, but an error of one
    // millisecond, about 1.16e-8, fails.
    EXPECT_NEAR(t->FieldByName("T")->AsDateTime(), time, 1e-9);
    EXPECT_NEAR(t->FieldByName("DT")->AsDateTime(), day + time, 1e-9);
    EXPECT_EQ(t->FieldByName("By")->AsString(), std::string("\x01\x00\xFF", 3));
    EXPECT_EQ(t->FieldByName("WS")->AsWideString(), u"Gr\u00FC\u00DFe");
    EXPECT_EQ(t->FieldByName("L")->AsLargeInt(), -9000000000000000000LL);
    EXPECT_EQ(t->FieldByName("M")->AsString(), std::string(5000, 'm'));
    EXPECT_EQ(t->FieldByName("ID")->AsInteger(), 1);
    t->Next();
    for (rtl::TField* f : t->Fields()) {
        // ID is the one field filled in without being set, so it has a value even in the empty
        // record.
        if (f->FieldName() == "ID") continue;
        EXPECT_TRUE(f->IsNull()) << f->FieldName();
    }
}

TEST_P(DatasetFieldsTest, NullRulesAndTheRecordIdField) {
    Store s(GetParam());
    CreateTable(s, Table("Nulls"), AllTypes);
    auto t = OpenTable(s, Table("Nulls"));
    t->Append();
    t->FieldByName("S")->SetAsString("x");
    t->FieldByName("WS")->SetAsWideString(u"y");
    EXPECT_FALSE(t->FieldByName("S")->IsNull());
    // Assigning an empty string to a field that already held text turns it back to null, and this
    // shows before the record is posted.
    t->FieldByName("S")->SetAsString("");
    t->FieldByName("WS")->SetAsWideString(u"");
    EXPECT_TRUE(t->FieldByName("S")->IsNull());
    EXPECT_TRUE(t->FieldByName("WS")->IsNull());
    t->Post();
    EXPECT_EQ(t->FieldByName("ID")->AsString(), "1");
    // Setting the record id outside import and restructuring changes nothing.
    t->Edit();
    // Both outcomes are accepted, an rtl::Exception or a silently ignored assignment. What counts
    // is that ID still reads 1 after the Post.
    try {
        t->FieldByName("ID")->SetAsInteger(77);
    } catch (const rtl::Exception&) {
    }
    t->Post();
    EXPECT_EQ(t->FieldByName("ID")->AsInteger(), 1);

    // A Date holding day 0 and a DateTime of day 0 read as null even though
    // their null bits are clear.
    TEmberDataManager& dm = *t->DMHandle();
    // The vector starts zero-filled, so D holds day 0 once its null bit is cleared, without any
    // value being written.
    std::vector<std::uint8_t> image(static_cast<std::size_t>(dm.Table().recordSize));
    for (std::int32_t i = 0; i < static_cast<std::int32_t>(dm.Table().fieldHeaderList.size()); ++i)
        dm.Table().SetFieldNull(image.data(), i, true);
    const std::int32_t d = dm.InternalGetFieldNo("D", true), dt = dm.InternalGetFieldNo("DT", true);
    dm.Table().SetFieldNull(image.data(), d, false);
    dm.Table().SetFieldNull(image.data(), dt, false);
    // The stored form counts milliseconds: 5 * 3600000 = 18000000. The value is not zero, so the
    // null result depends on the day part alone.
    const double someMs = 5 * 3600000.0;  // 05:00 on day 0
    std::memcpy(image.data() + dm.Table().fieldOffsets[static_cast<std::size_t>(dt)], &someMs, 8);
    // The loop above marked ID null too, so the image needs its record id before it is inserted.
    // It becomes record 2.
    dm.AssignNewRecordId(image.data());
    dm.InsertRecord(image.data(), 0);
    t->Refresh();
    t->Last();
    EXPECT_EQ(t->FieldByName("ID")->AsInteger(), 2);
    EXPECT_TRUE(t->FieldByName("D")->IsNull());
    EXPECT_TRUE(t->FieldByName("DT")->IsNull());
}

TEST_P(DatasetFieldsTest, CalculatedFieldsOfTwoDatasetsOnOneTableHaveRoomOfTheirOwn) {
    Store s(GetParam());
    CreatePeople(s, Table("Calc"));
    // Builds a dataset with two stored fields and one calculated field, all attached before Open.
    // The handler captures textSize by value because it runs after this lambda has returned.
    auto withCalc = [&](int textSize) {
        auto t = NewTable(s, Table("Calc"));
        auto* name = rtl::CreateComponent<rtl::TStringField>(t.get());
        name->SetFieldName("Name");
        name->SetDataSet(t.get());
        auto* age = rtl::CreateComponent<rtl::TIntegerField>(t.get());
        age->SetFieldName("Age");
        age->SetDataSet(t.get());
        auto* calc = rtl::CreateComponent<rtl::TStringField>(t.get());
        calc->SetFieldName("Label");
        calc->SetSize(textSize);
        calc->SetFieldKind(rtl::fkCalculated);
        calc->SetDataSet(t.get());
        t->OnCalcFields = [textSize](rtl::TDataSet* ds) {
            // The text is one character longer than the field. With size 4, "xxxx!" must read back
            // as 4 characters, so the excess is cut.
            ds->FieldByName("Label")->SetAsString(std::string(static_cast<std::size_t>(textSize), 'x') + "!");
        };
        t->Open();
        return t;
    };
    auto small = withCalc(4);
    auto large = withCalc(200);
    const int smallSize = small->RecordSize();
    // The Label sizes differ by 200 - 4 = 196, and the record sizes must differ by just that,
    // although both datasets are open on the same table.
    EXPECT_EQ(large->RecordSize(), smallSize + 196);
    for (auto* t : {small.get(), large.get()}) {
        t->Append();
        t->FieldByName("Name")->SetAsString("n");
        t->Post();
    }
    // The large dataset posted its row after the small one did, so the small one is refreshed
    // before both lists are walked.
    small->Refresh();
    for (auto* t : {small.get(), large.get()}) {
        t->First();
        while (!t->Eof()) {
            EXPECT_EQ(t->FieldByName("Label")->AsString().size(), t == small.get() ? 4u : 200u);
            t->Next();
        }
    }
    // Reopening does not grow anything.
    for (int i = 0; i < 3; ++i) {
        small->Close();
        small->Open();
    }
    EXPECT_EQ(small->RecordSize(), smallSize);
}

TEST_P(DatasetFieldsTest, BLOBValuesChangeOnlyWhenPostedAndStreamsOutliveTheCache) {
    Store s(GetParam());
    CreateTable(s, Table("Blobs"), [](rtl::TFieldDefs& f, rtl::TIndexDefs&) {
        f.Add("ID", rtl::ftAutoInc);
        f.Add("Notes", rtl::ftMemo);
        f.Add("Pic", rtl::ftBlob);
    });
    auto a = OpenTable(s, Table("Blobs"));
    auto b = OpenTable(s, Table("Blobs"));
    a->Append();
    a->FieldByName("Notes")->SetAsString("first");
    a->Post();
    // Written and cancelled: the stored value stays.
    a->Edit();
    a->FieldByName("Notes")->SetAsString("changed");
    EXPECT_EQ(a->FieldByName("Notes")->AsString(), "changed");
    a->Cancel();
    EXPECT_EQ(a->FieldByName("Notes")->AsString(), "first");
    // Posted: another dataset reads the new value.
    a->Edit();
    {
        // The stream is closed at the end of its block, before the Post that makes its data
        // visible to the other dataset.
        std::unique_ptr<rtl::TStream> w = a->CreateBlobStream(a->FieldByName("Pic"), rtl::bmWrite);
        w->WriteBuffer("\x89PNG", 4);
    }
    a->FieldByName("Notes")->SetAsString("second");
    EXPECT_EQ(a->RecNo(), 1) << "reading the record number keeps the unposted values";
    a->Post();
    b->Refresh();
    b->First();
    EXPECT_EQ(b->FieldByName("Notes")->AsString(), "second");
    EXPECT_EQ(b->FieldByName("Pic")->AsString(), "\x89PNG");
    // An empty value is null and deletes the stored one.
    a->Edit();
    a->FieldByName("Pic")->Clear();
    EXPECT_TRUE(a->FieldByName("Pic")->IsNull());
    a->Post();
    b->Refresh();
    b->First();
    EXPECT_TRUE(b->FieldByName("Pic")->IsNull());
    EXPECT_EQ(b->FieldByName("Pic")->AsString(), "");
    // So is a value stored through a null buffer, the raw field path.
    a->Edit();
    a->FieldByName("Notes")->SetData(nullptr);
    EXPECT_EQ(a->FieldByName("Notes")->AsString(), "");
    a->Post();
    b->Refresh();
    b->First();
    EXPECT_TRUE(b->FieldByName("Notes")->IsNull());
    EXPECT_EQ(b->FieldByName("Notes")->AsString(), "");
    // Puts known text back, so the stream opened below has six characters to deliver.
    a->Edit();
    a->FieldByName("Notes")->SetAsString("second");
    a->Post();
    b->Refresh();
    // A read stream stays usable when the dataset drops its cache.
    std::unique_ptr<rtl::TStream> r = b->CreateBlobStream(b->FieldByName("Notes"), rtl::bmRead);
    // Appending moves b off the record the stream was opened on. The stream must still yield
    // "second" while the Notes field already reads "third".
    b->Append();
    b->FieldByName("Notes")->SetAsString("third");
    b->Post();
    std::string got(6, '\0');
    r->ReadBuffer(got.data(), 6);
    EXPECT_EQ(got, "second");
    EXPECT_EQ(b->FieldByName("Notes")->AsString(), "third");
    r.reset();
    a->Refresh();
    // One record was appended through a and one through b; the edits in between added none.
    EXPECT_EQ(a->RecordCount(), 2);
}

// Each test runs for all three kinds, and the kind's name becomes the suffix of the test name.
INSTANTIATE_TEST_SUITE_P(Stores, DatasetFieldsTest, ::testing::Values(Kind::Folder, Kind::File, Kind::Memory),
                         [](const ::testing::TestParamInfo<Kind>& i) { return std::string(KindName(i.param)); });

}  // namespace
