/*
 * Starts a daemon binary inside its own mount namespace and drives it from the test process. The
 * Daemon constructor lays out a temporary directory, and start() spawns a wrapper script that
 * mounts parts of that directory over the fixed system paths before it execs the binary. Socket,
 * scripts, state files and log are therefore plain files below dir_ for the test. Client holds one
 * connection to the socket, either for whole HTTP exchanges or for raw bytes. pid_ is shared by
 * the process methods: it is positive from a successful spawn until the process has been reaped.
 */
#include "support/daemon_harness.h"

#include <linux/sockios.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

extern char** environ;

namespace morl::testing {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

// Mounts the daemon's fixed locations over directories of the harness, then becomes morld.
// Arguments: harness directory, morld binary, start mode, then the private directories.
constexpr const char* wrapperScript = R"SH(set -e
T="$1"
mount -t tmpfs tmpfs "$T/ov"
overlay() {
    [ ! -d "$T/ov$1" ] || return 0
    mkdir -p "$T/ov$1/upper" "$T/ov$1/work"
    mount -t overlay overlay -o "lowerdir=$1,upperdir=$T/ov$1/upper,workdir=$T/ov$1/work" "$1"
}
i=0
for private in "$@"; do
    i=$((i + 1))
    [ "$i" -le 3 ] || overlay "$private"
done
{ [ -d /etc/morl ] && [ -f /etc/machine-id ]; } || overlay /etc
[ -d /var/lib/morl ] || overlay /var/lib
mkdir -p /etc/morl /var/lib/morl
[ -f /etc/machine-id ] || : > /etc/machine-id
mount --bind "$T/run" /run
mount --bind "$T/etc-morl" /etc/morl
mount --bind "$T/var-lib-morl" /var/lib/morl
mount --bind "$T/machine-id" /etc/machine-id
if [ "$3" = socket-dir-missing ]; then mount -t tmpfs tmpfs /var; fi
case "$3" in crypto-unloadable:*) mount --bind /dev/null "${3#crypto-unloadable:}" ;; esac
# Temporary documents stay in the harness directory, so a daemon killed mid-run leaves none on
# the host.
mkdir -p "$T/tmp"
export TMPDIR="$T/tmp"
run=
if [ "$3" = sigchld-ignored ]; then run="env --ignore-signal=CHLD"; fi
if [ "$3" = umask-zero ]; then umask 000; fi
exec $run "$2" 2>"$T/stderr" >/dev/null </dev/null
)SH";

void writeFile(const std::string& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

bool canConnect(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The zeroed address and the limit of one byte less than the field keep sun_path terminated.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

} // namespace

// If the pipe cannot be opened the result keeps its defaults, status -1 and no output. A shell
// that exits with 3 gives 3, and one ended by a signal gives -1.
CommandResult runShell(const std::string& command) {
    CommandResult result;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr)
        return result;
    char chunk[4096];
    std::size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0)
        result.out.append(chunk, n);
    int status = ::pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// Inside single quotes only the single quote itself is special, so each one closes the string,
// adds an escaped quote and opens it again: it's becomes 'it'\''s'. Empty text becomes '', which
// still counts as an argument.
std::string shellQuote(std::string_view text) {
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

Daemon::Daemon() {
    char pattern[] = "/tmp/morl-e2e-XXXXXX";
    if (::mkdtemp(pattern) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    for (const char* sub : {"/ov", "/run", "/etc-morl", "/etc-morl/entities", "/var-lib-morl"})
        std::filesystem::create_directories(dir_ + sub);
    writeFile(dir_ + "/machine-id", std::string(machineID) + "\n");
    writeFile(dir_ + "/wrapper.sh", wrapperScript);
    // Lets log() read an empty file before the first start. The wrapper truncates it when it execs
    // the daemon, so complaints from the mounts before that go to the test's own standard error.
    writeFile(dir_ + "/stderr", "");
}

Daemon::~Daemon() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    // Runs after the daemon is reaped, so the log is complete, and before the directory holding it
    // is removed.
    checkSanitizerReports();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

// In sanitizer builds the daemon reports its faults on standard error.
void Daemon::checkSanitizerReports() const {
    std::string text = log();
    for (const char* report :
         {"AddressSanitizer", "ThreadSanitizer", "UndefinedBehaviorSanitizer", "runtime error:"})
        if (text.find(report) != std::string::npos)
            ADD_FAILURE() << "morld reported a fault:\n" << text;
}

void Daemon::kill(int sig) {
    if (pid_ <= 0)
        return;
    ::kill(pid_, sig);
    ::waitpid(pid_, nullptr, 0);
    // Marks the process as reaped, so the destructor cannot signal a number the system may have
    // given to another process.
    pid_ = -1;
    checkSanitizerReports(); // the next start begins a new log
}

// The command crosses two shells: quoting hands it through the outer one as a single word, and the
// inner /bin/sh interprets it.
CommandResult Daemon::inNamespace(const std::string& command) const {
    return runShell("nsenter --mount=/proc/" + std::to_string(pid_) + "/ns/mnt /bin/sh -c " +
                    shellQuote(command));
}

// The entities directory is bind-mounted into the namespace, so a script added while the daemon
// runs shows up there at once.
void Daemon::addScript(const std::string& kind, const std::string& text) {
    std::string path = dir_ + "/etc-morl/entities/" + kind;
    writeFile(path, text);
    ::chmod(path.c_str(), 0755);
}

void Daemon::start(Start how) {
    std::string wrapper = dir_ + "/wrapper.sh";
    std::string mode = how == Start::socketDirMissing   ? "socket-dir-missing"
                       : how == Start::sigchldIgnored   ? "sigchld-ignored"
                       : how == Start::cryptoUnloadable ? "crypto-unloadable:" MORL_CRYPTO_LIBRARY
                       : how == Start::umaskZero        ? "umask-zero"
                                                        : "normal";
    // After the script's path, the wrapper sees dir_ as $1, binary_ as $2 and mode as $3. The
    // private directories must come last, because its loop skips exactly three arguments.
    std::vector<std::string> args = {"unshare", "--mount", "--propagation", "private", "/bin/sh",
                                     wrapper,   dir_,      binary_,         mode};
    args.insert(args.end(), privateDirs_.begin(), privateDirs_.end());
    // These pointers refer into the strings of args, which must not change until the spawn has
    // returned.
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    // unshare, the shell and the optional env each replace themselves by exec, so pid_ ends up
    // being the daemon's own process id.
    if (::posix_spawnp(&pid_, "unshare", nullptr, nullptr, argv.data(), environ) != 0)
        throw std::runtime_error("cannot start unshare");
    if (how == Start::socketDirMissing || how == Start::cryptoUnloadable)
        return;
    // Readiness: poll until the socket accepts a connection or the daemon has died.
    for (int attempt = 0; attempt < 2000; ++attempt) {
        if (canConnect(socketPath()))
            return;
        int status;
        // A match means this call has already reaped the process, so pid_ is cleared before
        // throwing.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            throw std::runtime_error("morld exited at start: " + log());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Reached after 2000 pauses of 10 ms, about 20 seconds. pid_ stays set, so the destructor
    // still ends the process.
    throw std::runtime_error("morld did not start listening");
}

int Daemon::waitExit() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    // An exit with 3 returns 3; death by SIGKILL, signal 9, returns 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void Daemon::privateDirectory(const std::string& dir) {
    privateDirs_.push_back(dir);
}

std::string Daemon::statePath(const std::string& project) const {
    return dir_ + "/var-lib-morl/state/" + std::string(machineID) + "/" + project + ".yaml";
}

std::string Daemon::log() const {
    std::ifstream in(dir_ + "/stderr", std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// args goes to the shell unquoted so that it can hold several options; callers quote values with
// shellQuote().
CommandResult Daemon::curl(const std::string& args) const {
    return runShell("curl -sS --unix-socket " + shellQuote(socketPath()) + " " + args);
}

std::vector<std::string> Daemon::inside(const std::vector<std::string>& argv) const {
    std::vector<std::string> command = {"nsenter", "--target", std::to_string(pid_), "--mount",
                                        "--"};
    command.insert(command.end(), argv.begin(), argv.end());
    return command;
}

struct Client::Impl {
    // Declared before the socket, which is built on it and must be destroyed first.
    asio::io_context io;
    asio::local::stream_protocol::socket socket{io};
    beast::flat_buffer buffer;
    std::string raw;
};

Client::Client(const std::string& socketPath) : impl_(new Impl) {
    impl_->socket.connect(asio::local::stream_protocol::endpoint(socketPath));
}

Client::~Client() {
    delete impl_;
}

HttpReply Client::request(const std::string& method, const std::string& target,
                          const std::string& body) {
    bhttp::request<bhttp::string_body> req;
    req.method_string(method);
    req.target(target);
    req.version(11);
    req.set(bhttp::field::host, "morl");
    // A POST without a body still goes through prepare_payload(), which gives it a Content-Length
    // of 0.
    if (!body.empty() || method == "POST") {
        req.body() = body;
        req.prepare_payload();
    }
    bhttp::write(impl_->socket, req);
    bhttp::response_parser<bhttp::string_body> parser;
    // Lifts Beast's default limit on body size, so large replies are read whole.
    parser.body_limit(boost::none);
    // A reply to HEAD may announce a length but carries no body; without this the read would wait
    // for bytes that never come.
    if (method == "HEAD")
        parser.skip(true);
    // Bytes read past this reply stay in buffer for the next request; readWhile() does not look
    // there.
    bhttp::read(impl_->socket, impl_->buffer, parser);
    HttpReply reply;
    reply.status = static_cast<int>(parser.get().result_int());
    for (const auto& field : parser.get()) {
        std::string name(field.name_string());
        for (char& c : name)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // When a header is repeated, the last value replaces the earlier ones.
        reply.headers[name] = std::string(field.value());
    }
    reply.body = parser.get().body();
    return reply;
}

void Client::send(std::string_view bytes) {
    asio::write(impl_->socket, asio::buffer(bytes.data(), bytes.size()));
}

std::string Client::readUntil(std::string_view text) {
    // The search covers everything in raw, which is never cleared, so text that arrived during an
    // earlier call returns at once without reading.
    return readWhile([&] { return impl_->raw.find(text) == std::string::npos; });
}

std::string Client::readToEnd() {
    return readWhile([] { return true; });
}

std::string Client::readWhile(const std::function<bool()>& wanted) {
    char chunk[4096];
    while (wanted()) {
        boost::system::error_code ec;
        std::size_t n = impl_->socket.read_some(asio::buffer(chunk), ec);
        // End of stream and errors alike stop the loop, and the caller gets what had arrived.
        if (ec)
            break;
        impl_->raw.append(chunk, n);
    }
    return impl_->raw;
}

void Client::waitUntilRead() {
    // On a Unix socket the send queue holds what the peer has not read yet.
    for (;;) {
        int unread = 0;
        // A failing ioctl also ends the wait; otherwise it lasts until the peer has read
        // everything, with no time limit.
        if (::ioctl(impl_->socket.native_handle(), SIOCOUTQ, &unread) != 0 || unread == 0)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void Client::close() {
    boost::system::error_code ec;
    impl_->socket.close(ec);
}

std::string controlDocument(const std::string& kind, const std::string& id) {
    return "kind: " + kind + "\nid: " + id + "\n";
}

} // namespace morl::testing
