/*
 * Tests an HTTP server on Unix sockets at three levels: helpers called directly, routing into an
 * in-memory reply, and whole exchanges compared as raw bytes. Most exchanges run the server on one
 * end of a socket pair in its own thread while the test plays the client on the other. Handlers
 * share promises and atomics with the test by reference, so these are declared before the
 * connection, whose destructor joins the thread. The last tests open real listening sockets and
 * change state of the whole process, such as the umask, standard error and the descriptor limit,
 * which they put back.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>

#include "daemon/http.h"
#include "support/memory_reply.h"
#include "support/temp_dir.h"

// The largest single allocation since the last reset, so that a test can tell what a request
// made the server allocate. Every allocation of this test program goes through here.
namespace {
// Atomic because the test and the server threads allocate at the same time. A test resets it just
// before the traffic it measures and reads it after the server thread was joined.
std::atomic<std::size_t> largestAllocation{0};
} // namespace

// Kept out of line: inlined into a caller, the replaced pair is taken by the compiler for a
// mismatched allocation and deallocation.
[[gnu::noinline]] void* operator new(std::size_t size) {
    // Raises the maximum without a lock. A failed exchange reloads seen, so the loop ends either
    // by storing size or by finding a larger value: if threads with 100 and 300 both saw 50 and
    // 300 is stored first, the other one reloads 300 and stops.
    std::size_t seen = largestAllocation.load(std::memory_order_relaxed);
    while (size > seen && !largestAllocation.compare_exchange_weak(seen, size)) {
    }
    // malloc(0) may return null, which would be taken for exhausted memory here, while operator
    // new must return a usable pointer for size zero; hence the one byte.
    if (void* p = std::malloc(size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}
// Must stay paired with the operator new above, since its memory comes from malloc. The library's
// default array forms forward to these functions, so new[] is measured too.
[[gnu::noinline]] void operator delete(void* p) noexcept {
    std::free(p);
}
// The compiler may call this form when it knows the size of the object. It has to release memory
// in the same way as the form without a size.
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

namespace morl {
namespace {

using testing::MemoryReply;

struct CleanCase {
    const char* path;
    const char* clean;
};

// The result begins with a slash whatever the input, and ".." at the root stays at the root. A
// trailing slash is kept, as in "/a/b/", but a final dot leaves none: "/a/." becomes "/a". Names
// that merely begin with dots, such as "..." and "..b", are ordinary ones.
TEST(CleanPath, LexicalCleaning) {
    const CleanCase cases[] = {
        {"/", "/"},
        {"", "/"},
        {"//", "/"},
        {"/./", "/"},
        {"/.", "/"},
        {"/..", "/"},
        {"/../a", "/a"},
        {"a", "/a"},
        {"a/b/", "/a/b/"},
        {"/a//b", "/a/b"},
        {"/a/b/", "/a/b/"},
        {"/a/./b/", "/a/b/"},
        {"/a/.", "/a"},
        {"/a/..", "/"},
        {"/a/b/../c", "/a/c"},
        {"/a/./b/../../c/", "/c/"},
        {"///a///", "/a/"},
        {"/a/.../b", "/a/.../b"},
        {"/a/..b/c", "/a/..b/c"},
    };
    for (const CleanCase& c : cases)
        EXPECT_EQ(http::cleanPath(c.path), c.clean) << "path " << c.path;
}

TEST(DetectContentType, TextAndBinary) {
    EXPECT_EQ(http::detectContentType("hello\n\tworld\r\n"), "text/plain; charset=utf-8");
    // UTF-8 letters and the escape byte that starts a terminal colour sequence still count as
    // text.
    EXPECT_EQ(http::detectContentType("caf\xc3\xa9 \x1b[1m"), "text/plain; charset=utf-8");
    EXPECT_EQ(http::detectContentType(std::string("a\0b", 3)), "application/octet-stream");
    // There is no NUL in this sample, so looking for a NUL alone would not be enough to label it
    // binary.
    EXPECT_EQ(http::detectContentType("\x7f"
                                      "ELF\x02\x01"),
              "application/octet-stream");
}

// A request without a connection, for calling route directly. Its body reads as empty and its
// method is fixed, so only the target decides the outcome.
class TargetRequest : public Request {
public:
    explicit TargetRequest(std::string target) : target_(std::move(target)) {}
    std::string_view method() const override { return "POST"; }
    std::string_view target() const override { return target_; }
    Result<std::string> readBody() override { return std::string(); }

private:
    // Held as a string because target() hands out a view, which has to stay valid for as long as
    // the request is in use.
    std::string target_;
};

struct RouteCase {
    const char* target;
    int status;
    const char* location; // "" when none
    const char* body;
    bool handled;
};

// The path is cleaned before it is matched. A path that changes by cleaning is redirected with its
// query kept, even if it cleans to the root: "/a/../" gets 301 to "/" and does not run the
// handler. A path that is already clean but is not the root gets 404. The query takes no part in
// this, so "/?" is served.
TEST(Route, RootRedirectsAndNotFound) {
    const RouteCase cases[] = {
        {"/", 200, "", "root", true},
        {"/?a=b&c", 200, "", "root", true},
        {"/?", 200, "", "root", true},
        {"//", 301, "/", "", false},
        {"/./", 301, "/", "", false},
        {"//?q=1", 301, "/?q=1", "", false},
        {"/a//b?x=y", 301, "/a/b?x=y", "", false},
        {"/a/../", 301, "/", "", false},
        {"/x", 404, "", "404 page not found\n", false},
        {"/x/", 404, "", "404 page not found\n", false},
        {"/x?y", 404, "", "404 page not found\n", false},
    };
    for (const RouteCase& c : cases) {
        SCOPED_TRACE(c.target);
        bool handled = false;
        Handler root = [&](Reply& res, Request&) {
            handled = true;
            res.write("root");
        };
        TargetRequest req(c.target);
        MemoryReply res;
        http::route(res, req, root);
        EXPECT_EQ(handled, c.handled);
        EXPECT_EQ(res.status, c.status);
        EXPECT_EQ(res.body, c.body);
        auto location = res.headers.find("Location");
        // A missing header is compared as an empty string, so the same check also catches a
        // Location that should not be there.
        EXPECT_EQ(location == res.headers.end() ? "" : location->second, c.location);
    }
}

// One connection served in-process over a socket pair; the test is the client.
class Connection {
public:
    // The client end stays with this object. The server end goes to an Fd inside the thread, which
    // owns it from then on. The handler is moved into the thread, but whatever it captured by
    // reference must outlive this object.
    explicit Connection(Handler handler) {
        int sv[2];
        // Throws because gtest's ASSERT macros return from the enclosing function and cannot be
        // used in a constructor.
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
            throw std::runtime_error("socketpair");
        client_ = sv[0];
        server_ = std::thread(
            [fd = sv[1], handler = std::move(handler)] { http::serveConnection(Fd(fd), handler); });
    }
    // Closing comes first: a server waiting for another request then sees the end of input and
    // returns. Joining first could wait forever on a connection that is kept alive.
    ~Connection() {
        closeClient();
        server_.join();
    }

    void send(std::string_view bytes) {
        while (!bytes.empty()) {
            // MSG_NOSIGNAL turns a write to a closed peer into an error; otherwise SIGPIPE would
            // end the whole test program. The call may take only part of the bytes, hence the
            // loop.
            ssize_t n = ::send(client_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            // A fatal failure returns from this method only; the calling test goes on.
            ASSERT_GT(n, 0);
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    // Reads until text has arrived or the server closed; a stuck server fails the test
    // after a generous guard instead of hanging it.
    std::string readUntil(std::string_view text) {
        // received_ keeps everything since the connection was opened, so the result starts with
        // the first reply and not where the last call stopped. If text has already arrived,
        // nothing more is read.
        while (received_.find(text) == std::string::npos && readSome()) {
        }
        return received_;
    }
    // Returns only when the server closes, so the request must ask for that or cause it; on a
    // connection kept alive it would fail after the guard in readSome.
    std::string readToEnd() {
        while (readSome()) {
        }
        return received_;
    }
    // Ends the client's sending side; replies can still be read.
    void finishSending() { ::shutdown(client_, SHUT_WR); }
    // The descriptor is set to -1 so that the destructor's call does nothing after an explicit
    // one. Closing the same number twice could hit a descriptor that was opened in between.
    void closeClient() {
        if (client_ >= 0)
            ::close(client_);
        client_ = -1;
    }
    // Lets a test look at what the server thread did before the connection object goes. The empty
    // thread put in its place keeps the destructor's join valid, since joining a thread twice
    // throws. The server must be about to end by itself, or this waits for it.
    void waitServerDone() {
        server_.join();
        server_ = std::thread([] {});
    }

private:
    // Appends what one read gives; false means that nothing more will come.
    bool readSome() {
        pollfd p{client_, POLLIN, 0};
        // Anything but one ready descriptor means 20 seconds passed or poll failed. The failure is
        // recorded without throwing, and false ends the loops of the callers.
        if (::poll(&p, 1, 20000) != 1) {
            ADD_FAILURE() << "no reply from the server; got so far:\n" << received_;
            return false;
        }
        char chunk[65536];
        ssize_t n = ::read(client_, chunk, sizeof chunk);
        // Zero is the end of the stream and a negative value an error such as a reset; both end
        // the reading without failing the test.
        if (n <= 0)
            return false;
        received_.append(chunk, static_cast<std::size_t>(n));
        return true;
    }

    int client_ = -1;
    std::thread server_;
    std::string received_;
};

// Echoes method, target and body; the body is read only for POST.
void echo(Reply& res, Request& req) {
    std::string text = std::string(req.method()) + " " + std::string(req.target());
    if (req.method() == "POST") {
        // No status is set when the read fails, so tests recognise the failure by this text in the
        // reply.
        Result<std::string> body = req.readBody();
        text += body ? " [" + body.value() + "]" : " failed: " + body.error().text;
    }
    res.write(text);
}

// The handler never flushes and its 14 bytes fit the buffer, so the length is known when the head
// is written and no chunks are needed.
TEST(Serve, ShortReplyCarriesContentLengthAndTextLabel) {
    Connection c([](Reply& res, Request&) {
        res.setStatus(409);
        res.write("Data accepted\n");
    });
    c.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(c.readToEnd(), "HTTP/1.1 409 Conflict\r\n"
                             "Content-Type: text/plain; charset=utf-8\r\n"
                             "Content-Length: 14\r\n"
                             "Connection: close\r\n\r\n"
                             "Data accepted\n");
}

TEST(Serve, FlushedReplyIsChunkedAndEachFlushReachesTheClient) {
    std::promise<void> firstSeen;
    Connection c([&](Reply& res, Request&) {
        res.setHeader("Content-Type", "text/plain");
        res.write("one\n");
        res.flush();
        // Keeps the handler between its two writes until the test has read the first. If flush
        // held the bytes back, neither side could go on and readUntil would fail after its guard.
        firstSeen.get_future().wait(); // the client has the first line before the second
        res.setStatus(500);            // too late: the status went out with the flush
        res.write("two\n");
    });
    c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string head = c.readUntil("one\n\r\n");
    // The 4 counts the bytes of "one\n", whose own line feed comes before the CRLF that ends the
    // chunk. No last chunk of size 0 has been sent yet.
    EXPECT_EQ(head, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n"
                    "Transfer-Encoding: chunked\r\n\r\n4\r\none\n\r\n");
    firstSeen.set_value();
    // Waits for the last chunk instead of the end of the stream, because the request leaves the
    // connection open.
    EXPECT_EQ(c.readUntil("0\r\n\r\n"), head + "4\r\ntwo\n\r\n0\r\n\r\n");
}

TEST(Serve, ReplyLargerThanTheBufferIsCommittedAndChunked) {
    // A hundred bytes more than the buffer holds, written without a flush, so the head must go out
    // before the length of the reply is known.
    const std::string big(http::replyBufferSize + 100, 'x');
    Connection c([&](Reply& res, Request&) { res.write(big); });
    c.send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    std::string reply = c.readToEnd();
    EXPECT_NE(reply.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << reply;
    EXPECT_EQ(reply.find("Content-Length"), std::string::npos);
    char size[32];
    // Chunk sizes are hexadecimal, hence %zx. Finding the full size right after the blank line of
    // the head shows that the write went out as one chunk.
    std::snprintf(size, sizeof size, "\r\n\r\n%zx\r\n", big.size());
    EXPECT_NE(reply.find(size + big + "\r\n0\r\n\r\n"), std::string::npos);
}

TEST(Serve, LabelsBinaryAndKeepsAContentTypeThatWasSet) {
    struct Case {
        std::string body;
        const char* setType;
        const char* label;
    };
    const Case cases[] = {
        {std::string("\0\1\2", 3), nullptr, "application/octet-stream"},
        {"plain", nullptr, "text/plain; charset=utf-8"},
        {"<a/>", "application/xml", "application/xml"},
    };
    for (const Case& k : cases) {
        Connection c([&](Reply& res, Request&) {
            // A null setType leaves the header unset, so the label has to come from the body.
            if (k.setType)
                res.setHeader("Content-Type", k.setType);
            res.write(k.body);
        });
        c.send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        std::string reply = c.readToEnd();
        EXPECT_NE(reply.find("Content-Type: " + std::string(k.label) + "\r\n"), std::string::npos)
            << reply;
        EXPECT_TRUE(reply.ends_with("\r\n\r\n" + k.body));
    }
}

TEST(Serve, PipelinedRequestsWithFixedAndChunkedBodiesAnsweredInOrder) {
    Connection c(echo);
    // The bodies are followed by the next request without a gap, so one byte too many or too few
    // would spoil it. The chunks "sec" and "ond" must arrive as "second", and "/./" must be
    // redirected.
    c.send("POST /?a HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nfirst"
           "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
           "3\r\nsec\r\n3\r\nond\r\n0\r\n\r\n"
           "GET /./ HTTP/1.1\r\nHost: x\r\n\r\n"
           "DELETE / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    std::string replies = c.readToEnd();
    // Each pattern spans the end of one reply and the start of the next, which checks the body,
    // its length and the order at once.
    std::size_t a = replies.find("\r\n\r\nPOST /?a [first]HTTP/1.1 200 OK");
    std::size_t b = replies.find("\r\n\r\nPOST / [second]HTTP/1.1 301 Moved Permanently");
    std::size_t d = replies.find("\r\n\r\nDELETE /");
    EXPECT_NE(a, std::string::npos) << replies;
    EXPECT_NE(b, std::string::npos) << replies;
    EXPECT_NE(d, std::string::npos) << replies;
    EXPECT_LT(a, b);
    EXPECT_LT(b, d);
    EXPECT_NE(replies.find("Location: /\r\n"), std::string::npos);
    EXPECT_TRUE(replies.ends_with("DELETE /"));
}

TEST(Serve, HeadGetsStatusAndHeadersButNoBody) {
    Connection c([](Reply& res, Request&) {
        res.setStatus(503);
        res.write("This endpoint processes POST requests only");
    });
    // The GET after the HEAD is read correctly only if the HEAD reply carried no body.
    c.send("HEAD / HTTP/1.1\r\nHost: x\r\n\r\nGET / HTTP/1.1\r\nHost: x\r\n"
           "Connection: close\r\n\r\n");
    std::string replies = c.readToEnd();
    // Both replies give 42, the length of the handler's text, though only the GET carries it. The
    // HEAD reply has no Connection line because its request leaves the connection open.
    const std::string head = "HTTP/1.1 503 Service Unavailable\r\n"
                             "Content-Type: text/plain; charset=utf-8\r\n"
                             "Content-Length: 42\r\n\r\n";
    EXPECT_EQ(replies, head + "HTTP/1.1 503 Service Unavailable\r\n"
                              "Content-Type: text/plain; charset=utf-8\r\n"
                              "Content-Length: 42\r\nConnection: close\r\n\r\n"
                              "This endpoint processes POST requests only");
}

TEST(Serve, ExpectContinueAnsweredBeforeTheBodyIsSent) {
    Connection c(echo);
    c.send("POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 4\r\n"
           "Connection: close\r\n\r\n");
    // The body is sent only once the interim reply is here, as a waiting client does.
    EXPECT_EQ(c.readUntil("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
    c.send("data");
    std::string reply = c.readToEnd();
    // The interim reply is still at the front of the collected text, so only the end is compared.
    EXPECT_TRUE(reply.ends_with("\r\n\r\nPOST / [data]")) << reply;
}

TEST(Serve, ExpectContinueNotAnsweredWhenTheBodyIsNotRead) {
    Connection c(echo); // GET: the body is never asked for
    // The announced 4 bytes are never sent and the client does not end its side, so readToEnd
    // returns only if the server closes by itself. Without the interim reply it cannot tell
    // whether the next bytes would be the body or a new request.
    c.send("GET / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n");
    std::string reply = c.readToEnd(); // the connection closes: the body never came
    EXPECT_EQ(reply.find("100 Continue"), std::string::npos) << reply;
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
    EXPECT_NE(reply.find("Connection: close\r\n"), std::string::npos) << reply;
}

TEST(Serve, UnreadBodyIsSkippedToReachTheNextRequest) {
    Connection c(echo);
    // The body is exactly 9 bytes, and echo does not read it for PUT. If it were not skipped,
    // "kind: a" would be taken for the next request line.
    c.send("PUT / HTTP/1.1\r\nHost: x\r\nContent-Length: 9\r\n\r\nkind: a\n\n"
           "GET /next HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    std::string replies = c.readToEnd();
    // The 404 for "/next" directly after "PUT /" shows that the second request was parsed from its
    // first byte.
    EXPECT_NE(replies.find("\r\n\r\nPUT /HTTP/1.1 404 Not Found\r\n"), std::string::npos)
        << replies;
}

// A Content-Length is only a claim: whether the handler reads the body or leaves it to be
// skipped, the daemon holds what the client actually sent, and a client that stops short
// gets a clean end instead of an allocation of the declared size.
TEST(Serve, EnormousDeclaredLengthIsNotAllocated) {
    struct Case {
        const char* method;
        const char* length;
        const char* reply;
    };
    // The larger length still fits a signed 64-bit number, so it is a valid header and not a parse
    // error. For POST the handler sees the short body as a failed read; for GET the reply is
    // complete before the missing bytes matter.
    const Case cases[] = {
        {"POST", "1000000000000", "\r\n\r\nPOST / failed: partial message"},
        {"POST", "5000000000000000000", "\r\n\r\nPOST / failed: partial message"},
        {"GET", "1000000000000", "Content-Length: 5\r\n\r\nGET /"},
        {"GET", "5000000000000000000", "Content-Length: 5\r\n\r\nGET /"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.method) + " declaring " + k.length);
        ::testing::internal::CaptureStderr();
        std::string reply;
        {
            // The inner scope ends the connection and joins the server thread before the log is
            // collected, so a late line cannot be missed.
            Connection c(echo);
            c.send(std::string(k.method) + " / HTTP/1.1\r\nHost: x\r\nContent-Length: " + k.length +
                   "\r\n\r\nkind: a\n");
            // Ends the input after 8 bytes of body. Without it the server would go on waiting for
            // the rest of the declared length.
            c.finishSending();
            reply = c.readToEnd();
        }
        std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_TRUE(reply.ends_with(k.reply)) << reply;
        EXPECT_EQ(log, "");
    }
}

// A declared length is only a claim: a body left unread is dropped as it arrives, and one
// that stops short is dropped when the read fails; neither sizes an allocation by its header.
TEST(Serve, DroppedBodyIsNotAllocatedByItsDeclaredLength) {
    // The declared 900000 bytes are far above the bound of 262144 checked below, so one buffer of
    // that size is enough to fail the test.
    const std::string length = "Content-Length: 900000\r\n\r\n";
    struct Case {
        const char* name;
        std::string request;
        const char* replyEnd;
    };
    const Case cases[] = {
        {"left unread",
         "GET / HTTP/1.1\r\nHost: x\r\n" + length + std::string(900000, 'b') +
             "GET /?next HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
         "GET /?next"},
        {"stopping short", "POST / HTTP/1.1\r\nHost: x\r\n" + length + "kind: a\n",
         "POST / failed: partial message"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        std::string reply;
        {
            Connection c(echo);
            // Reset after the request texts were built, as these are large themselves. Sending
            // takes a view and reading uses an array on the stack, so the client side adds no
            // large allocation.
            largestAllocation = 0;
            c.send(k.request);
            c.finishSending();
            reply = c.readToEnd();
        }
        EXPECT_LT(largestAllocation.load(), 256u * 1024) << "an allocation sized by the header";
        EXPECT_TRUE(reply.ends_with(k.replyEnd)) << reply;
    }
}

// Headers are fixed once anything has been written or a status set; only a content type set
// before both labels the reply.
TEST(Serve, ContentTypeTakesEffectOnlyBeforeAnyWriteOrStatus) {
    struct Case {
        const char* name;
        // A plain function pointer is enough, since the lambdas in the table capture nothing.
        void (*handle)(Reply& res);
        const char* label;
    };
    const Case cases[] = {
        {"before everything",
         [](Reply& res) {
             res.setHeader("Content-Type", "text/plain");
             res.setStatus(409);
             res.write("line\n");
         },
         "text/plain"},
        {"after a line",
         [](Reply& res) {
             // This write alone fixes the headers, although nothing has been flushed yet.
             res.write("Update of entity a failed; this should block child elements\n");
             res.setHeader("Content-Type", "text/plain");
             res.write("script output\n");
             res.flush();
         },
         "text/plain; charset=utf-8"},
        {"after the status",
         [](Reply& res) {
             res.setStatus(409);
             res.setHeader("Content-Type", "application/xml");
             // The body looks like XML but goes out as plain text: the type set after the status
             // is ignored and the label comes from the bytes.
             res.write("<a/>");
         },
         "text/plain; charset=utf-8"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Connection c([&](Reply& res, Request&) { k.handle(res); });
        c.send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        std::string reply = c.readToEnd();
        EXPECT_NE(reply.find("\r\nContent-Type: " + std::string(k.label) + "\r\n"),
                  std::string::npos)
            << reply;
    }
}

// A client that closed its connection is told apart from one that only ended its sending side
// and still waits for the reply.
TEST(Serve, TellsAClosedClientFromOneThatOnlyStoppedSending) {
    enum class Client { open, stoppedSending, closed };
    // Only a full close counts. After stoppedSending the server also reads the end of input, so
    // that sign alone must not be taken for a client that left.
    const std::pair<Client, bool> cases[] = {
        {Client::open, false}, {Client::stoppedSending, false}, {Client::closed, true}};
    for (const auto& [client, closed] : cases) {
        SCOPED_TRACE(static_cast<int>(client));
        std::promise<void> clientDone;
        std::promise<bool> seen;
        Connection c([&](Reply& res, Request&) {
            // Holds the handler until the client has reached the state under test; without it
            // clientClosed() could be asked too early.
            clientDone.get_future().wait();
            seen.set_value(res.clientClosed());
            res.write("answered");
        });
        c.send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        if (client == Client::stoppedSending)
            c.finishSending();
        if (client == Client::closed)
            c.closeClient();
        clientDone.set_value();
        EXPECT_EQ(seen.get_future().get(), closed);
        // A closed client has no descriptor to read from: poll ignores a negative one and would
        // wait for its full 20 seconds.
        if (client != Client::closed) {
            std::string reply = c.readToEnd();
            EXPECT_TRUE(reply.ends_with("\r\n\r\nanswered")) << reply;
        }
    }
}

// A descriptor that cannot be served (a path-only descriptor has no socket behind it) is
// closed, not left open with nobody owning it.
TEST(Serve, DescriptorThatCannotBeServedIsClosed) {
    testing::TempDir dir;
    const std::string path = dir / "s.sock";
    struct Case {
        const char* name;
        void (*serveIt)(Fd fd, const std::string& path);
    };
    const Case cases[] = {
        {"connection",
         [](Fd fd, const std::string&) { http::serveConnection(std::move(fd), echo); }},
        {"listener", [](Fd fd, const std::string& p) { http::serve(std::move(fd), p, echo); }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        int fd = ::open(dir.path().c_str(), O_PATH | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ::testing::internal::CaptureStderr();
        // Ownership passes to the callee with the Fd, while the plain number is kept to ask about
        // the descriptor afterwards.
        k.serveIt(Fd(fd), path);
        std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find("http: cannot serve"), std::string::npos) << log;
        // Cleared so that the EBADF checked below can only come from this fcntl call.
        errno = 0;
        EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "descriptor " << fd << " left open";
        EXPECT_EQ(errno, EBADF);
    }
}

TEST(Serve, Http10ReplyHasLengthAndConnectionCloses) {
    Connection c(echo);
    // An HTTP/1.0 request without keep-alive ends the connection after one reply, so the second
    // request in the same bytes must stay unanswered.
    c.send("GET / HTTP/1.0\r\n\r\nGET /never HTTP/1.0\r\n\r\n");
    EXPECT_EQ(c.readToEnd(), "HTTP/1.0 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n"
                             "Content-Length: 5\r\n\r\nGET /");
}

TEST(Serve, Http10KeepAliveKeptAndStreamedReplyEndsWithClose) {
    Connection c([](Reply& res, Request& req) {
        res.write(req.target());
        // HTTP/1.0 has no chunked encoding. Once a reply is flushed before its length is known,
        // only closing the connection can mark its end, so the second reply has neither a length
        // nor a keep-alive line, though the client asked for one.
        if (req.target() == "/?stream") {
            res.flush();
            res.write(" more");
        }
    });
    c.send("GET /?a HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"
           "GET /?stream HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    std::string replies = c.readToEnd();
    EXPECT_EQ(replies, "HTTP/1.0 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n"
                       "Content-Length: 3\r\nConnection: keep-alive\r\n\r\n/?a"
                       "HTTP/1.0 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
                       "/?stream more");
}

TEST(Serve, MalformedChunkedBodyFailsTheReadAndClosesTheConnection) {
    Connection c(echo);
    // "zz" is not a hexadecimal chunk size. After that the server cannot know where the body ends,
    // so it must not look for another request in the same bytes.
    c.send("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n"
           "GET /never HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string reply = c.readToEnd();
    EXPECT_NE(reply.find("\r\n\r\nPOST / failed: "), std::string::npos) << reply;
    EXPECT_NE(reply.find("Connection: close\r\n"), std::string::npos);
    EXPECT_EQ(reply.find("/never"), std::string::npos);
}

TEST(Serve, ExceptionClosesOnlyThatConnectionWithoutACompleteReply) {
    ::testing::internal::CaptureStderr();
    Connection c([](Reply& res, Request&) {
        res.write("partial\n");
        // The flush commits the status and the first chunk, so the exception can no longer become
        // an error reply. The client learns of it from the missing last chunk.
        res.flush();
        throw std::runtime_error("boom");
    });
    c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string reply = c.readToEnd();
    // The server may log after it has closed the connection, so its thread has to end before the
    // log is read.
    c.waitServerDone();
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(reply.ends_with("8\r\npartial\n\r\n")) << "no last chunk: " << reply;
    EXPECT_NE(log.find("boom"), std::string::npos) << log;

    // A new connection shows that the exception did not reach beyond its own and that the process
    // still serves.
    Connection next(echo);
    next.send("GET /?fine HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    std::string fine = next.readToEnd();
    EXPECT_TRUE(fine.ends_with("GET /?fine")) << fine;
}

TEST(Serve, WritesToADepartedClientFailQuietlyAndTheHandlerRunsOn) {
    std::promise<void> clientGone;
    std::atomic<bool> finished{false};
    Connection c([&](Reply& res, Request&) {
        res.write("started\n");
        res.flush();
        clientGone.get_future().wait();
        const std::string line(1000, 'y');
        for (int i = 0; i < 300; ++i) {
            res.write(line);
            res.flush();
        }
        // Reached only if none of the 300 writes to the closed socket throws.
        finished = true;
    });
    c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    c.readUntil("started\n");
    c.closeClient();
    clientGone.set_value();
    c.waitServerDone(); // a SIGPIPE would have ended the test process here
    EXPECT_TRUE(finished);
}

// A client that reads nothing is given up after the stalled limit; one that reads slowly, never
// pausing that long, gets its whole reply however long it takes.
TEST(Serve, ReplyGivesUpAClientThatReadsNothingButNotASlowReader) {
    for (bool reads : {false, true}) {
        SCOPED_TRACE(reads ? "slow reader" : "stopped reader");
        // The pair is made by hand because serveConnection gets a third argument here, the stall
        // limit, which Connection does not pass on.
        int sv[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        Fd client(sv[0]);
        const std::string line(999, 'x');
        std::atomic<bool> givenUp{false};
        ::testing::internal::CaptureStderr();
        std::thread server([&, fd = sv[1]] {
            http::serveConnection(
                Fd(fd),
                [&](Reply& res, Request&) {
                    // About 1 MB in flushed lines of 1000 bytes. A send starts to stall only when
                    // the socket buffers are full, so a short reply would not bring out the limit.
                    for (int i = 0; i < 1000; ++i) {
                        res.write(line + "\n");
                        res.flush();
                    }
                    // Asked after the last write: a client that was given up counts as closed,
                    // although its end of the socket is still open.
                    givenUp = res.clientClosed();
                },
                std::chrono::milliseconds(reads ? 1000 : 100));
        });
        const std::string request = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
        ASSERT_EQ(::send(client.get(), request.data(), request.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(request.size()));
        std::string received;
        if (reads) {
            char chunk[16384];
            // The pause of 2 ms between reads is far below the limit of 1000 ms given for this
            // round, so the server sees steady progress.
            for (ssize_t n; (n = ::read(client.get(), chunk, sizeof chunk)) > 0;) {
                received.append(chunk, static_cast<std::size_t>(n));
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        }
        // The client end stays open until after this join, so with a stopped reader it is the
        // stall limit, and not a closed socket, that ends the server.
        server.join();
        std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(givenUp, !reads);
        EXPECT_EQ(log.find("taken for gone") == std::string::npos, reads) << log;
        if (reads) {
            EXPECT_TRUE(received.ends_with(line + "\n\r\n0\r\n\r\n"));
            EXPECT_GT(received.size(), 1000 * line.size());
        }
    }
}

TEST(Serve, BadRequestIsRefusedAndTheConnectionClosed) {
    Connection c(echo);
    // The line has three words like a request line, but the last one is no HTTP version.
    c.send("NOT A REQUEST\r\n\r\n");
    std::string reply = c.readToEnd();
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 400 Bad Request\r\n")) << reply;
}

// A socket that cannot be opened is an error with the system's reason, for main to report;
// a path where a listener answers is left as it is.
TEST(Listen, SocketThatCannotBeOpenedIsRefusedWithTheReason) {
    testing::TempDir dir;
    const std::string serving = dir / "serving.sock";
    // Stays open during the whole test, so that the last case meets a path where a listener
    // answers.
    Result<Fd> first = http::listenUnix(serving);
    ASSERT_TRUE(first) << first.error().text;
    // The x's alone fill sun_path, so with "/tmp/" in front the path cannot fit.
    const std::string tooLong = "/tmp/" + std::string(sizeof(sockaddr_un::sun_path), 'x');
    struct Case {
        std::string path;
        std::string text;
        int errnum;
    };
    const Case cases[] = {
        {"/nonexistent-morl-dir/x.sock",
         "listen unix /nonexistent-morl-dir/x.sock: bind: no such file or directory", ENOENT},
        {tooLong, "listen unix " + tooLong + ": bind: file name too long", ENAMETOOLONG},
        {serving, "morld: another daemon is serving " + serving, 0},
    };
    for (const Case& c : cases) {
        Result<Fd> listener = http::listenUnix(c.path);
        ASSERT_FALSE(listener) << c.path;
        EXPECT_EQ(listener.error().text, c.text);
        EXPECT_EQ(listener.error().errnum, c.errnum) << c.text;
    }
    struct stat info {};
    EXPECT_EQ(::stat(serving.c_str(), &info), 0) << "the serving socket is left in place";
}

// The socket is root's alone whatever the umask: 0600, also under the mask 000.
TEST(Listen, SocketIsOwnerOnlyWhateverTheUmask) {
    testing::TempDir dir;
    // On Linux bind creates the file with 0777 less the umask, which gives 0777, 0755 and 0700 for
    // these masks. None is 0600, so listenUnix has to see to the mode itself.
    for (mode_t mask : {mode_t(0), mode_t(022), mode_t(077)}) {
        SCOPED_TRACE(mask);
        const std::string path = dir / ("s" + std::to_string(mask) + ".sock");
        // The umask belongs to the whole process, so it is put back before the first assertion
        // that could leave the test.
        mode_t previous = ::umask(mask);
        Result<Fd> listener = http::listenUnix(path);
        ::umask(previous);
        ASSERT_TRUE(listener) << listener.error().text;
        struct stat info {};
        ASSERT_EQ(::stat(path.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0600u);
    }
}

// Looks at each open descriptor of the process through /proc and reports a socket that a child
// would inherit. Other kinds of descriptor are passed over. offender is written only when the
// result is false, and names the last such socket found.
bool socketsAreCloseOnExec(std::string& offender) {
    DIR* dir = ::opendir("/proc/self/fd");
    bool ok = true;
    while (dirent* entry = ::readdir(dir)) {
        int fd = std::atoi(entry->d_name);
        // Leaves out the standard streams and the descriptor of the listing itself. The entries
        // "." and ".." are skipped here too, since atoi turns them into 0.
        if (fd <= 2 || fd == ::dirfd(dir))
            continue;
        char target[256] = {};
        std::string link = "/proc/self/fd/" + std::string(entry->d_name);
        // readlink writes no terminator; the zeroed array and the one byte held back supply it. An
        // entry that cannot be read, such as one closed since it was listed, is skipped.
        if (::readlink(link.c_str(), target, sizeof target - 1) < 0)
            continue;
        if (std::strncmp(target, "socket:", 7) == 0 && !(::fcntl(fd, F_GETFD) & FD_CLOEXEC)) {
            ok = false;
            offender = target;
        }
    }
    ::closedir(dir);
    return ok;
}

// Reads until the peer closes.
std::string readAll(int fd) {
    std::string text;
    char chunk[4096];
    for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;)
        text.append(chunk, static_cast<std::size_t>(n));
    return text;
}

// Returns a connected descriptor that the caller has to close, or -1 when nobody accepts
// connections at the path.
int connectTo(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The structure is zeroed and the last byte is never written, so the path stays terminated; a
    // longer one would be cut.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

TEST(Listen, ReplacesStaleFileServesCloseOnExecAndStopsForGood) {
    testing::TempDir dir;
    const std::string path = dir / "s.sock";
    {
        // A socket file left behind by a listener that is gone.
        int stale = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        // Closing a bound socket does not remove its file, so the path is occupied although
        // nothing listens there.
        ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ::close(stale);
    }
    Result<Fd> listening = http::listenUnix(path);
    ASSERT_TRUE(listening) << listening.error().text;
    Fd listener = std::move(listening).value();
    // The number is kept before the listener moves into the server thread, so that the test can
    // shut it down later to end serve().
    int listenFd = listener.get();
    EXPECT_TRUE(::fcntl(listenFd, F_GETFD) & FD_CLOEXEC);

    std::promise<std::string> offender;
    std::thread server([&, l = std::move(listener)]() mutable {
        // The check runs inside the handler because the accepted socket is open only while the
        // request is served. A promise takes one value, so this server must get a single request.
        http::serve(std::move(l), path, [&](Reply& res, Request&) {
            std::string which;
            offender.set_value(socketsAreCloseOnExec(which) ? "" : which);
            res.write("ok");
        });
    });
    int client = connectTo(path);
    ASSERT_GE(client, 0);
    const std::string request = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(::send(client, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    EXPECT_EQ(offender.get_future().get(), "") << "an accepted socket is inherited by children";
    EXPECT_TRUE(readAll(client).ends_with("\r\n\r\nok"));
    ::close(client);

    // Shutting the listener down makes accept fail for good: serving stops, the file goes.
    ::testing::internal::CaptureStderr();
    ::shutdown(listenFd, SHUT_RDWR);
    // Returns only because the shutdown ended the accept loop; the file is looked for afterwards,
    // when serve() has finished its cleanup.
    server.join();
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_NE(log.find("serving stops"), std::string::npos) << log;
}

// Reads standard error through a pipe while it is installed, so that a test can wait for a
// log line as it is written.
class LogTap {
public:
    // The original stream is duplicated first so that it can be put back. The extra write end is
    // closed, which leaves descriptor 2 as the way into the pipe.
    LogTap() {
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe2");
        read_ = p[0];
        saved_ = ::dup(STDERR_FILENO);
        ::dup2(p[1], STDERR_FILENO);
        ::close(p[1]);
    }
    // Standard error is restored before the read end closes; otherwise a log line in between would
    // go to a pipe without a reader and raise SIGPIPE.
    ~LogTap() {
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        ::close(read_);
    }
    // Everything logged until text appeared.
    std::string waitFor(std::string_view text) {
        char chunk[4096];
        // seen_ grows over all calls, so a line logged earlier is found without waiting. On a
        // timeout the text so far is returned. Nothing empties the pipe between calls, so a writer
        // would block once it is full.
        while (seen_.find(text) == std::string::npos) {
            pollfd p{read_, POLLIN, 0};
            if (::poll(&p, 1, 20000) != 1) {
                ADD_FAILURE() << "log line not written: " << text;
                break;
            }
            ssize_t n = ::read(read_, chunk, sizeof chunk);
            if (n <= 0)
                break;
            seen_.append(chunk, static_cast<std::size_t>(n));
        }
        return seen_;
    }

private:
    int read_ = -1;
    int saved_ = -1;
    std::string seen_;
};

// Linux lists one entry per thread in this directory.
std::size_t threadCount() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
        ++count;
    return count;
}

// Waits until the process runs no more than `count` threads; false after 20 s.
bool waitForThreadCount(std::size_t count) {
    // 20000 rounds of at least 1 ms each make up the 20 seconds.
    for (int i = 0; i < 20000; ++i) {
        if (threadCount() <= count)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

TEST(Listen, TemporaryAcceptFailuresBackOffAndRecover) {
    testing::TempDir dir;
    const std::string path = dir / "s.sock";
    Result<Fd> listening = http::listenUnix(path);
    ASSERT_TRUE(listening) << listening.error().text;
    Fd listener = std::move(listening).value();
    int listenFd = listener.get();
    LogTap tap;
    // Threads and descriptors are made before the limit drops: sanitizers need descriptors.
    std::thread server([&, l = std::move(listener)]() mutable {
        http::serve(std::move(l), path, [](Reply& res, Request&) { res.write("served"); });
    });
    // Taken while the server thread runs but before a client connects, so it is the count to
    // return to when the connection thread has gone.
    const std::size_t threadsBefore = threadCount();
    const std::string request = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    // A first request served completely: the server is set up and waits in accept.
    int first = connectTo(path);
    ASSERT_GE(first, 0);
    ASSERT_EQ(::send(first, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    EXPECT_TRUE(readAll(first).ends_with("served"));
    ::close(first);
    // The connection thread may still be tearing down after its reply; under UBSan its
    // destructors probe memory through a pipe, which fails once descriptors run out.
    ASSERT_TRUE(waitForThreadCount(threadsBefore));

    // Created while descriptors are still to be had. Connecting it later needs no new one in this
    // process; only accept does.
    int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);

    // No new descriptor for the process: every accept fails with "too many open files".
    rlimit original{};
    ::getrlimit(RLIMIT_NOFILE, &original);
    if (::fcntl(0, F_GETFD) < 0)
        ::open("/dev/null", O_RDONLY); // holds descriptor 0, the only one below the limit
    rlimit tight = original;
    // Only the soft limit is lowered, so it can be raised again without privileges. Descriptors
    // that are already open keep working above it.
    tight.rlim_cur = 1; // one, not zero: poll refuses more descriptors than the limit
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    // The connection waits in the backlog until an accept succeeds.
    int connected = ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address);
    // The waits double from 5 to 10 to 20 ms, so this line appears after the third failure. The
    // limit is restored before the next assertion, so that a failure there cannot leave the
    // process without descriptors.
    std::string log = tap.waitFor("retrying in 20ms");
    ::setrlimit(RLIMIT_NOFILE, &original);
    ASSERT_EQ(connected, 0);
    EXPECT_NE(log.find("accept4: too many open files; retrying in 5ms\n"), std::string::npos)
        << log;
    EXPECT_LT(log.find("retrying in 5ms"), log.find("retrying in 10ms")) << log;

    // With descriptors back the waiting client is served.
    ASSERT_EQ(::send(client, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    std::string reply = readAll(client);
    ::close(client);
    EXPECT_TRUE(reply.ends_with("\r\n\r\nserved")) << reply;

    ::shutdown(listenFd, SHUT_RDWR);
    // The listener was shut down just before, which makes serve() return; without that the join
    // would wait forever.
    server.join();
}

} // namespace
} // namespace morl
