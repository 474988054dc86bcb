/*
 * Checks the string, file and list helpers of the application. The field splitter is run through a
 * table of edge cases, and the file writer is run against real files, links and folders in a
 * temporary folder made for each test. The list is tested for ownership: objects that count their
 * own destruction show whether Delete, Clear and the destructor free what they should. The
 * counters are locals of each test and must outlive the lists.
 */
#include "app/uTCustomStringList.h"
#include "app/uTFileUtils.h"
#include "app/uTStringUtils.h"

#include "support/FileBytes.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <sys/stat.h>

namespace {

// Pieces are numbered from 1. A number of zero, below zero or past the last piece gives an empty
// string, as does an empty delimiter, so the result alone does not tell a missing piece from an
// empty one.
TEST(StringUtils, GetFieldTable) {
    struct Case {
        const char* s;
        const char* delimiter;
        int n;
        const char* expected;
    } cases[] = {
        {"a,b,c", ",", 1, "a"},
        {"a,b,c", ",", 2, "b"},
        {"a,b,c", ",", 3, "c"},
        {"a,b,c", ",", 4, ""},
        {"a,b,c", ",", 0, ""},
        {"a,b,c", ",", -1, ""},
        {"x<b>y<b>z", "<b>", 3, "z"},
        {"x<b>y<b>z", "<b>", 2, "y"},
        {"abc", ",", 1, "abc"},   // no delimiter: the whole text is piece 1
        {"abc", ",", 2, ""},
        {",a", ",", 1, ""},       // empty pieces count
        {"a,,b", ",", 3, "b"},
        {"a,", ",", 2, ""},
        {"", ",", 1, ""},
        {"abc", "", 1, ""},
        {"aaa", "aa", 2, "a"},    // the search resumes after the whole delimiter
    };
    for (const Case& c : cases)
        EXPECT_EQ(TStringUtils::GetField(c.s, c.delimiter, c.n), c.expected)
            << '"' << c.s << "\" / \"" << c.delimiter << "\" / " << c.n;
}

TEST(FileUtils, SaveStringToFileWritesEveryByteAndReplaces) {
    ember_test::TempFolder dir;
    std::string path = dir.Path() + "/out.bin";
    // The length of 6 is given because the text holds a zero byte, at which a plain literal would
    // end: a, NUL, b, FF, CR, LF.
    std::string bytes("a\0b\xFF\r\n", 6);
    ASSERT_TRUE(TFileUtils::SaveStringToFile(path, bytes));
    EXPECT_EQ(ember_test::ReadFileBytes(path), bytes);
    // A longer file is replaced, not overwritten in part.
    ember_test::WriteFileBytes(path, std::string(1000, 'x'));
    ASSERT_TRUE(TFileUtils::SaveStringToFile(path, "short"));
    EXPECT_EQ(ember_test::ReadFileBytes(path), "short");
    ASSERT_TRUE(TFileUtils::SaveStringToFile(path, ""));
    EXPECT_TRUE(std::filesystem::exists(path));
    EXPECT_EQ(std::filesystem::file_size(path), 0u);
}

TEST(FileUtils, SaveStringToFileReplacesALinkInsteadOfItsTarget) {
    ember_test::TempFolder dir;
    std::string target = dir.Path() + "/target";
    std::string link = dir.Path() + "/link.jpg";
    ember_test::WriteFileBytes(target, "keep");
    std::filesystem::create_symlink(target, link);
    ASSERT_TRUE(TFileUtils::SaveStringToFile(link, "new"));
    EXPECT_EQ(ember_test::ReadFileBytes(target), "keep");
    EXPECT_FALSE(std::filesystem::is_symlink(link));
    EXPECT_EQ(ember_test::ReadFileBytes(link), "new");
}

TEST(FileUtils, SaveStringToFileFailsWithoutRaising) {
    ember_test::TempFolder dir;
    EXPECT_FALSE(TFileUtils::SaveStringToFile(dir.Path() + "/missing/out.txt", "x"));
    EXPECT_FALSE(TFileUtils::SaveStringToFile("", "x"));
    // A folder in the way cannot be replaced by a file.
    EXPECT_FALSE(TFileUtils::SaveStringToFile(dir.Sub("folder"), "x"));
    // The failed save must leave the folder in place and not remove it first.
    EXPECT_TRUE(std::filesystem::is_directory(dir.Path() + "/folder"));
}

// Counts its own destructions, to show each object is freed exactly once.
struct Counted : rtl::TObject {
    // Keeps a reference to the caller's counter, which must still exist when the object is
    // destroyed.
    explicit Counted(int& freed) : freed_(freed) {}
    ~Counted() override { ++freed_; }
    int& freed_;
};

TEST(CustomStringList, FreesOwnedObjectsExactlyOnce) {
    int freed = 0;
    {
        TCustomStringList list;
        EXPECT_TRUE(list.OwnsObjects());
        list.AddObject("a", new Counted(freed));
        list.Add("no object");
        list.AddObject("b", new Counted(freed));
        list.AddObject("c", new Counted(freed));
        list.Delete(0);
        EXPECT_EQ(freed, 1);
        // The first Delete moved this entry down from index 1 to 0.
        list.Delete(0);  // the entry without an object
        EXPECT_EQ(freed, 1);
        // An index out of range raises and frees nothing: the count of 1 and the two remaining
        // entries stay.
        EXPECT_THROW(list.Delete(5), rtl::EStringListError);
        EXPECT_EQ(freed, 1);
        EXPECT_EQ(list.Count(), 2);
        list.Clear();
        EXPECT_EQ(freed, 3);
        EXPECT_EQ(list.Count(), 0);
        list.AddObject("d", new Counted(freed));
    }
    EXPECT_EQ(freed, 4);  // the destructor freed the last one
}

TEST(CustomStringList, LeavesObjectsAloneWhenNotOwning) {
    int freed = 0;
    // These live on the stack, so a list that freed them would call delete on memory that never
    // came from new.
    Counted a(freed), b(freed);
    {
        TCustomStringList list;
        list.SetOwnsObjects(false);
        list.AddObject("a", &a);
        list.AddObject("b", &b);
        list.Delete(0);
        list.Clear();
        // Leaves one entry for the destructor, so that Delete, Clear and destruction are each
        // tried without ownership.
        list.AddObject("b", &b);
    }
    EXPECT_EQ(freed, 0);
}

TEST(CustomStringList, IsUnsortedAndFindsWithoutRegardToCase) {
    TCustomStringList list;
    list.Add("b");
    list.Add("A");
    // A sorted list would put A first; here the order of adding stays.
    EXPECT_EQ(list[0], "b");
    EXPECT_EQ(list.IndexOf("a"), 1);
}

}  // namespace
