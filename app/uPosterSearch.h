#pragma once
// The online store behind the poster search: the two kinds of address the
// program asks it for, and the item ids picked out of its search page. The
// page's markers are the store's; another store needs other markers.

#include <string>
#include <string_view>
#include <vector>

// The store's hosts: settings with these defaults (tests point them at a
// local server).
struct TPosterStore {
    std::string Host = "www.amazon.com";
    std::string ImageHost = "images.amazon.com";
};

// An item id becomes a file name: only 1 to 32 ASCII letters and digits.
bool IsValidItemId(std::string_view Id);

// The item ids of a search page, in page order: a single item's page gives
// its one id; a result list gives the id of entry 1, 2, 3, ... up to the
// first number missing. Ids that are not valid are skipped, and an id
// already found is not listed again.
std::vector<std::string> ItemIdsOfPage(const std::string& Page);

// Title as the value of the search's keywords: every byte but ASCII letters,
// digits and "-._~" percent-encoded (blanks as %20), so that "&", "=", "#",
// "%" or "/" in a title stay part of it.
std::string EncodeSearchWords(std::string_view Title);

// The search page for Title (put in as it stands; the download encodes what
// a request line cannot carry). The poster dialog passes the encoded words.
std::string PosterSearchURL(const TPosterStore& Store, const std::string& Title);
// The cover image of an item.
std::string PosterImageURL(const TPosterStore& Store, const std::string& ItemId);
