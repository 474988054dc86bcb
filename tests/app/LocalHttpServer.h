#pragma once
// A small HTTP server inside the test process, on 127.0.0.1 only, with
// canned answers for the download tests. Each connection is served by a
// thread of its own, so a slow answer does not hold up the others.
//
//   /page.html     a search page, with Content-Length
//   /nolength.html the same page without Content-Length, ended by closing
//   /exec/...      the search page
//   /empty         200 without Content-Length and without a body
//   /img/*.jpg     a JPEG (also /images/*.jpg), /img/*.gif a GIF, /img/*.png a PNG
//   /redirect      302 to /img/poster.jpg
//   /truncated     announces 5000 bytes, sends 100 and closes
//   /slow          announces 100000 bytes and sends one every few
//                  milliseconds until the client or the server stops
//   /echo...       the request it received, as the body
//   anything else  404 with a short body
// A test may set its own answer for a path (Answer), or have the server
// read a path's request and never answer it (Silence); these come first.
//
// UnansweredListener is an address where a connection is never made;
// ShortTimeouts makes downloads give up on such servers after a second.

#include "app/uTInet.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace app_test {

class LocalHttpServer {
public:
    static std::string Page() {
        return "<html><body><td><font size=-1><b>1.</b></font></td>"
               "<a href=\"/exec/obidos/tg/detail/-/B000ABC123/qid=1\">x</a>"
               "<font face=verdana,arial,helvetica size=-1>Title</font></body></html>";
    }
    static std::string Jpeg() { return std::string("\xFF\xD8\xFF\xE0", 4) + std::string(3000, 'j'); }
    static std::string Gif() { return "GIF89a" + std::string(500, 'g'); }
    static std::string Png() { return std::string("\x89PNG\r\n\x1A\n", 8) + std::string(700, 'p'); }
    static constexpr int kSlowLength = 100000;

    LocalHttpServer() {
        listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = 0;
        socklen_t len = sizeof a;
        if (listen_ < 0 || bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            listen(listen_, 64) != 0 || getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            throw std::runtime_error("the test server cannot listen");
        port_ = ntohs(a.sin_port);
        acceptor_ = std::thread([this] { AcceptLoop(); });
    }
    ~LocalHttpServer() {
        stop_ = true;
        acceptor_.join();
        std::vector<std::thread> workers;
        {
            std::lock_guard<std::mutex> l(lock_);
            workers.swap(workers_);
        }
        for (std::thread& t : workers) t.join();
        close(listen_);
    }
    LocalHttpServer(const LocalHttpServer&) = delete;
    LocalHttpServer& operator=(const LocalHttpServer&) = delete;

    std::string Url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    // An address on 127.0.0.1 where nothing listens.
    static std::string RefusedUrl(const std::string& path) {
        int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
        close(s);
        return "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + path;
    }
    // From now on a GET of Path (without its query) answers Body as Type;
    // a Body of nullopt makes the path 404.
    void Answer(const std::string& Path, const std::string& Type, std::optional<std::string> Body) {
        std::lock_guard<std::mutex> l(lock_);
        answers_[Path] = {Type, std::move(Body)};
    }
    // From now on a GET of Path (without its query) is read and never
    // answered: the connection stays open, silent, until the server stops.
    void Silence(const std::string& Path) {
        std::lock_guard<std::mutex> l(lock_);
        silent_.insert(Path);
    }
    // Every request received so far, whole.
    std::vector<std::string> Requests() const {
        std::lock_guard<std::mutex> l(lock_);
        return requests_;
    }

private:
    void AcceptLoop() {
        while (!stop_) {
            pollfd p{listen_, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0) continue;
            int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            std::lock_guard<std::mutex> l(lock_);
            workers_.emplace_back([this, fd] {
                Serve(fd);
                close(fd);
            });
        }
    }

    bool Send(int fd, const std::string& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

    static std::string Head(const std::string& status, const std::string& type, long length) {
        std::string h = "HTTP/1.0 " + status + "\r\nContent-Type: " + type + "\r\n";
        if (length >= 0) h += "Content-Length: " + std::to_string(length) + "\r\n";
        return h + "\r\n";
    }
    static bool EndsWith(const std::string& s, const std::string& tail) {
        return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
    }

    void Serve(int fd) {
        std::string request;
        char buf[1024];
        while (request.find("\r\n\r\n") == std::string::npos && !stop_) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0) continue;
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return;
            request.append(buf, static_cast<std::size_t>(n));
        }
        {
            std::lock_guard<std::mutex> l(lock_);
            requests_.push_back(request);
        }
        std::size_t sp = request.find(' ');
        std::string path = request.substr(sp + 1, request.find(' ', sp + 1) - sp - 1);
        auto ok = [&](const std::string& type, const std::string& body) {
            Send(fd, Head("200 OK", type, static_cast<long>(body.size())) + body);
        };
        std::optional<std::pair<std::string, std::optional<std::string>>> own;
        bool silent = false;
        {
            std::lock_guard<std::mutex> l(lock_);
            const std::string bare = path.substr(0, path.find('?'));
            silent = silent_.count(bare) > 0;
            auto a = answers_.find(bare);
            if (a != answers_.end()) own = a->second;
        }
        if (silent) {
            while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        } else if (own) {
            if (own->second)
                ok(own->first, *own->second);
            else
                Send(fd, Head("404 Not Found", "text/html", 9) + "Not Found");
        } else if (path == "/page.html" || path.rfind("/exec/", 0) == 0) {
            ok("text/html", Page());
        } else if (path == "/nolength.html") {
            Send(fd, Head("200 OK", "text/html", -1) + Page());
        } else if (path == "/empty") {
            Send(fd, Head("200 OK", "text/html", -1));
        } else if ((path.rfind("/img/", 0) == 0 || path.rfind("/images/", 0) == 0) && EndsWith(path, ".jpg")) {
            ok("image/jpeg", Jpeg());
        } else if (path.rfind("/img/", 0) == 0 && EndsWith(path, ".gif")) {
            ok("image/gif", Gif());
        } else if (path.rfind("/img/", 0) == 0 && EndsWith(path, ".png")) {
            ok("image/png", Png());
        } else if (path == "/redirect") {
            Send(fd, "HTTP/1.0 302 Found\r\nLocation: /img/poster.jpg\r\nContent-Length: 0\r\n\r\n");
        } else if (path == "/truncated") {
            Send(fd, Head("200 OK", "text/html", 5000) + std::string(100, 't'));
        } else if (path == "/slow") {
            if (!Send(fd, Head("200 OK", "application/octet-stream", kSlowLength))) return;
            for (int i = 0; i < kSlowLength && !stop_; ++i) {
                if (!Send(fd, "s")) return;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        } else if (path.rfind("/echo", 0) == 0) {
            ok("text/plain", request);
        } else {
            Send(fd, Head("404 Not Found", "text/html", 9) + "Not Found");
        }
    }

    int listen_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread acceptor_;
    mutable std::mutex lock_;
    std::vector<std::thread> workers_;
    std::vector<std::string> requests_;
    std::map<std::string, std::pair<std::string, std::optional<std::string>>> answers_;
    std::set<std::string> silent_;
};

// A listener on 127.0.0.1 that never accepts, its queue of one filled by a
// connection of its own: the system drops every further connection request
// unanswered, as a host that is down behind a firewall does, so a client's
// connect neither succeeds nor fails until its own time-out.
class UnansweredListener {
public:
    UnansweredListener() {
        listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        filler_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (listen_ < 0 || filler_ < 0 || bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            listen(listen_, 0) != 0 || getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
            connect(filler_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            throw std::runtime_error("the unanswered listener cannot be set up");
        port_ = ntohs(a.sin_port);
    }
    ~UnansweredListener() {
        close(filler_);
        close(listen_);
    }
    UnansweredListener(const UnansweredListener&) = delete;
    UnansweredListener& operator=(const UnansweredListener&) = delete;

    std::string Url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }

private:
    int listen_ = -1;
    int filler_ = -1;
    int port_ = 0;
};

// Downloads started in this scope give up after a second without a
// connection or without a byte received.
class ShortTimeouts {
public:
    ShortTimeouts() : saved_(TInet::Timeouts()) { TInet::SetTimeouts({1, 1}); }
    ~ShortTimeouts() { TInet::SetTimeouts(saved_); }
    ShortTimeouts(const ShortTimeouts&) = delete;
    ShortTimeouts& operator=(const ShortTimeouts&) = delete;

private:
    TInet::TTimeouts saved_;
};

}  // namespace app_test
