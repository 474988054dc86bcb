// Addresses and image signatures of the downloads, without a network.

#include "app/uTImageDownloadManager.h"
#include "app/uTInet.h"

#include "LocalHttpServer.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using app_test::LocalHttpServer;

TEST(InetAddress, HostAndPathTable) {
    struct Case {
        const char* url;
        const char* host;
        const char* path;
    } cases[] = {
        {"http://www.example.com/a/b.jpg", "www.example.com", "a/b.jpg"},
        {"HTTP://Example.COM/x", "Example.COM", "x"},
        {"www.example.com/a", "www.example.com", "a"},  // no scheme: host and path as they stand
        {"http://example.com", "example.com", ""},      // no "/" after the host: empty object name
        {"http://example.com/", "example.com", ""},
        {"host:8080/p?q=1", "host:8080", "p?q=1"},
        // Only a leading "http://" goes; one further on is part of the path.
        {"x/http://y/z", "x", "http://y/z"},
        {"shop/r?u=http://img/p.jpg", "shop", "r?u=http://img/p.jpg"},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(TInet::HostOf(c.url), c.host) << c.url;
        EXPECT_EQ(TInet::PathOf(c.url), c.path) << c.url;
    }
}

TEST(InetAddress, RequestUrlTable) {
    struct Case {
        const char* url;
        const char* request;
    } cases[] = {
        {"http://h/search=The Matrix&x=1", "http://h/search=The%20Matrix&x=1"},
        {"h/Am\xC3\xA9lie\"<>", "http://h/Am%C3%A9lie%22%3C%3E"},
        {"http://h/a%20b", "http://h/a%20b"},  // already encoded: left alone
        {"http://h", "http://h/"},
        {"http:///path", ""},                  // no host
        {"http://user@evil/x", ""},            // not a host name
        {"http://h h/x", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(TInet::RequestURL(c.url), c.request) << c.url;
}

TEST(ImageSignature, ByExtensionTable) {
    struct Case {
        const char* file;
        std::string data;
        bool accepted;
    } cases[] = {
        {"/t/a.jpg", LocalHttpServer::Jpeg(), true},
        {"/t/a.JPEG", LocalHttpServer::Jpeg(), true},
        {"/t/a.gif", LocalHttpServer::Gif(), true},
        {"/t/a.png", LocalHttpServer::Png(), true},
        {"/t/a.bmp", "BM....", true},
        {"/t/x.jpg", LocalHttpServer::Gif(), false},  // a placeholder in another format
        {"/t/x.jpg", "<html>Not Found</html>", false},
        {"/t/x.jpg", "\xFF", false},
        {"/t/x.jpg", "", false},
        {"/t/x.png", std::string("\x89PNG\r\n\x1A", 7), false},
        {"/t/x.txt", "text", false},                  // no image type: always refused
        {"/t/noext", LocalHttpServer::Jpeg(), false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(TImageDownloadManager::CheckSignature(c.file, c.data), c.accepted) << c.file;
}

}  // namespace
