/*
 * Picks item ids out of a store's search page by its fixed text markers, and builds the addresses
 * for searching and for fetching a cover. ItemIdsOfPage passes its finds through IsValidItemId, so
 * text cut out at a wrong place is mostly dropped rather than returned.
 */
#include "app/uPosterSearch.h"

#include "app/uTStringUtils.h"

#include <algorithm>

namespace {

// Serves both ways: it finds the id in a single item's page and ends the address PosterImageURL
// builds.
constexpr std::string_view kImageSuffix = ".01.LZZZZZZZ.jpg";

}  // namespace

bool IsValidItemId(std::string_view Id) {
    if (Id.empty() || Id.size() > 32) return false;
    return std::all_of(Id.begin(), Id.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    });
}

std::vector<std::string> ItemIdsOfPage(const std::string& Page) {
    std::vector<std::string> ids;
    auto add = [&](const std::string& id) {
        if (IsValidItemId(id) && std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    };
    if (Page.find(kImageSuffix) != std::string::npos) {
        // A single item's page: the id is the ten characters before the image name's suffix.
        std::string before = TStringUtils::GetField(Page, kImageSuffix, 1);
        // With fewer than ten characters before the suffix, all of them are tried as the id.
        add(before.size() > 10 ? before.substr(before.size() - 10) : before);
        return ids;
    }
    std::string rest = Page;
    for (int i = 1;; ++i) {
        std::string marker = "<td><font size=-1><b>" + std::to_string(i) + ".</b></font></td>";
        if (rest.find(marker) == std::string::npos) break;
        // Continues behind the marker just found, so entry 2 is looked for only after entry 1.
        rest = TStringUtils::GetField(rest, marker, 2);
        std::string block = TStringUtils::GetField(rest, "<font face=verdana,arial,helvetica size=-1>", 1);
        add(TStringUtils::GetField(TStringUtils::GetField(block, "/exec/obidos/tg/detail/-/", 2), "/qid=", 1));
    }
    return ids;
}

std::string EncodeSearchWords(std::string_view Title) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (char c : Title) {
        // A plain char may be negative, which would make the index into kHex negative. The byte C3
        // gives "%C3": 12 picks C and 3 picks 3.
        const auto b = static_cast<unsigned char>(c);
        const bool plain = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' ||
                           b == '.' || b == '_' || b == '~';
        if (plain) {
            out += c;
        } else {
            out += '%';
            out += kHex[b >> 4];
            out += kHex[b & 15];
        }
    }
    return out;
}

std::string PosterSearchURL(const TPosterStore& Store, const std::string& Title) {
    return "http://" + Store.Host + "/exec/obidos/search-handle-url/index=dvd&field-keywords=" + Title +
           "&store-name=dvd";
}

std::string PosterImageURL(const TPosterStore& Store, const std::string& ItemId) {
    return "http://" + Store.ImageHost + "/images/P/" + ItemId + std::string(kImageSuffix);
}
