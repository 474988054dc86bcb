/*
 * Checks how a result page becomes item ids and how an item id becomes an image address. Sample
 * pages are built as strings by one helper, so nothing here touches the network. The id rule, the
 * page reader and the address builders are tested apart, and the table cases print their id or
 * label when they fail.
 */
#include "app/uPosterSearch.h"

#include <gtest/gtest.h>

namespace {

TEST(PosterSearch, ItemIdTable) {
    struct Case {
        // A std::string and not a char pointer, so that the last case can hold a zero byte: its
        // four bytes are B, 0, NUL and 1.
        std::string id;
        bool valid;
    } cases[] = {
        {"B00005JNOG", true}, {"a", true}, {std::string(32, 'Z'), true},
        {"", false}, {std::string(33, 'Z'), false}, {"../../etc/passwd", false},
        {"B0000/5JN", false}, {"B0000 5JN", false}, {"B0000.jpg", false}, {"Am\xC3\xA9lie", false},
        {std::string("B0\0001", 4), false},
    };
    for (const Case& c : cases) EXPECT_EQ(IsValidItemId(c.id), c.valid) << c.id;
}

// One entry of a result list as the store writes it.
std::string Entry(int number, const std::string& id) {
    return "<tr><td><font size=-1><b>" + std::to_string(number) +
           ".</b></font></td><td><a href=\"/exec/obidos/tg/detail/-/" + id +
           "/qid=1234/sr=1-1/ref=sr_1_1\">Title " + std::to_string(number) +
           "</a><br><font face=verdana,arial,helvetica size=-1>DVD</font></td></tr>";
}

TEST(PosterSearch, ItemIdsOfPageTable) {
    std::string twelve = "<html><table>", gap = "<html>", hostile = "<html>";
    std::vector<std::string> twelveIds;
    for (int i = 1; i <= 12; ++i) {
        twelveIds.push_back("B0000" + std::to_string(10000 + i));
        twelve += Entry(i, twelveIds.back());
    }
    // Entry 4 is left out, so the list ends after ID3 and ID5 is not returned.
    for (int i : {1, 2, 3, 5}) gap += Entry(i, "ID" + std::to_string(i));
    // Six entries leave two ids: the first has slashes, the third is 33 characters long, the
    // fourth repeats GOOD1 and the fifth has no link, but the numbering runs on to GOOD6.
    hostile += Entry(1, "../../home/user/.bashrc") + Entry(2, "GOOD1") + Entry(3, std::string(33, 'X')) +
               Entry(4, "GOOD1") + "<td><font size=-1><b>5.</b></font></td>no link here" + Entry(6, "GOOD6");
    struct Case {
        const char* what;
        std::string page;
        std::vector<std::string> ids;
    } cases[] = {
        {"twelve results in order", twelve + "</table>", twelveIds},
        {"a gap ends the list", gap, {"ID1", "ID2", "ID3"}},
        {"bad and repeated ids are skipped", hostile, {"GOOD1", "GOOD6"}},
        {"a single item's page", "<img src=\"http://img/images/P/B00005JNOG.01.LZZZZZZZ.jpg\">", {"B00005JNOG"}},
        {"a single item's page with a bad id", "<img src=\"/P/x/../B0005JNOG.01.LZZZZZZZ.jpg\">", {}},
        {"no results", "<html>Your search did not match any items.</html>", {}},
        {"empty", "", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(ItemIdsOfPage(c.page), c.ids) << c.what;
}

TEST(PosterSearch, Addresses) {
    TPosterStore store;
    store.Host = "shop.test";
    store.ImageHost = "img.test:8080";
    // The builder leaves the space in the title as it is; it is sent as %20 only in the request
    // itself.
    EXPECT_EQ(PosterSearchURL(store, "The Matrix"),
              "http://shop.test/exec/obidos/search-handle-url/index=dvd&field-keywords=The Matrix&store-name=dvd");
    EXPECT_EQ(PosterImageURL(store, "B00005JNOG"), "http://img.test:8080/images/P/B00005JNOG.01.LZZZZZZZ.jpg");
}

}  // namespace
