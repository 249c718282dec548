// qvbbenchclient PORT probe | burn | image OUTFILE | read
//
// Opens a command session with the daemon on PORT, starts a spool session that links
// the six files part1.bin .. part6.bin of the export area, and runs the job: "burnSession"
// or "createImage" (the image's 701 sectors written to OUTFILE). Prints the nanoseconds
// from sending the job's command to its final reply; exits 1 on an "ERR" reply.
// "probe" only checks that the daemon answers. "read" reads the disc in the drive into a
// new session with "readImage", following its progress hints as a client's progress bar
// does, prints the nanoseconds from connecting to the final reply and keeps the session
// until its standard input ends.
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

int connection = -1;
std::vector<char> input(4 << 20);
size_t begin = 0; // unread bytes are input[begin, end)
size_t end = 0;

[[noreturn]] void fail(const std::string& text) {
    fprintf(stderr, "%s\n", text.c_str());
    exit(1);
}

void send(const std::string& line) {
    std::string text = line + "\n";
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(connection, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            fail("cannot send " + line);
        done += static_cast<size_t>(n);
    }
}

// At least `want` unread bytes, or false at the end of the connection.
bool fill(size_t want) {
    while (end - begin < want) {
        if (begin > 0) {
            memmove(input.data(), input.data() + begin, end - begin);
            end -= begin;
            begin = 0;
        }
        ssize_t n = read(connection, input.data() + end, input.size() - end);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        end += static_cast<size_t>(n);
    }
    return true;
}

bool readLine(std::string& line) {
    for (size_t scanned = 0;;) {
        const char* start = input.data() + begin;
        const void* nl = memchr(start + scanned, '\n', end - begin - scanned);
        if (nl != nullptr) {
            size_t length = static_cast<size_t>(static_cast<const char*>(nl) - start);
            line.assign(start, length);
            begin += length + 1;
            return true;
        }
        scanned = end - begin;
        if (!fill(end - begin + 1))
            return false;
    }
}

// Writes full buffers to the image file on a thread of its own, so that receiving goes
// on while the file system takes the bytes, as in any client that stores a download.
class FileWriter {
public:
    explicit FileWriter(int fd) : out(fd), worker([this] { run(); }) {}
    ~FileWriter() {
        {
            std::lock_guard<std::mutex> guard(lock);
            done = true;
        }
        ready.notify_one();
        worker.join();
        if (failed)
            fail("cannot write the image file");
    }
    void put(std::vector<char>&& buffer) {
        std::unique_lock<std::mutex> guard(lock);
        room.wait(guard, [this] { return queue.size() < 4; });
        queue.push_back(std::move(buffer));
        ready.notify_one();
    }

private:
    void run() {
        for (;;) {
            std::vector<char> buffer;
            {
                std::unique_lock<std::mutex> guard(lock);
                ready.wait(guard, [this] { return done || !queue.empty(); });
                if (queue.empty())
                    return;
                buffer = std::move(queue.front());
                queue.pop_front();
                room.notify_one();
            }
            if (write(out, buffer.data(), buffer.size()) != static_cast<ssize_t>(buffer.size()))
                failed = true;
        }
    }
    int out;
    // Guards queue and done; the only lock of this program.
    std::mutex lock;
    std::condition_variable ready;
    std::condition_variable room;
    std::deque<std::vector<char>> queue;
    bool done = false;
    bool failed = false;
    std::thread worker;
};

bool isFinal(const std::string& line) {
    return line.rfind("OK", 0) == 0 || line.rfind("ERR", 0) == 0;
}

std::string finalReply() {
    std::string line;
    while (readLine(line))
        if (isFinal(line))
            return line;
    fail("connection ended");
}

void command(const std::string& line) {
    send(line);
    std::string reply = finalReply();
    if (reply.rfind("ERR", 0) == 0)
        fail(line + ": " + reply);
}

// "createImage" with its sectors stored in the file `path`; the final reply.
std::string downloadImage(const char* path) {
    int out = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0)
        fail("cannot create the image file");
    std::string reply;
    {
        FileWriter writer(out);
        std::vector<char> sectors;
        sectors.reserve(4 << 20);
        send("createImage");
        std::string line;
        while (readLine(line)) {
            if (line.rfind("701 ", 0) == 0) {
                if (!fill(2048))
                    fail("image cut short");
                sectors.insert(sectors.end(), input.data() + begin, input.data() + begin + 2048);
                begin += 2048;
                if (sectors.size() >= (4u << 20)) {
                    writer.put(std::move(sectors));
                    sectors = std::vector<char>();
                    sectors.reserve(4 << 20);
                }
            } else if (isFinal(line)) {
                reply = line;
                break;
            }
        }
        if (!sectors.empty())
            writer.put(std::move(sectors));
    }
    close(out);
    return reply;
}

// "readImage" into a new session; the final reply. Every progress hint is parsed, and
// they must climb to 100 percent.
std::string readImage() {
    command("newSession");
    send("readImage");
    std::string line;
    double percent = 0.0;
    long long hints = 0;
    while (readLine(line)) {
        if (line.rfind("HINT percentDone ", 0) == 0) {
            double now = strtod(line.c_str() + 17, nullptr);
            if (now < percent)
                fail("progress went back: " + line);
            percent = now;
            hints++;
        } else if (isFinal(line)) {
            if (line.rfind("OK", 0) == 0 && (hints == 0 || percent < 100.0))
                fail("no progress up to 100 percent before " + line);
            return line;
        }
    }
    fail("connection ended");
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3)
        fail("usage: qvbbenchclient PORT probe|burn|image OUTFILE|read");
    std::string mode = argv[2];
    auto connected = std::chrono::steady_clock::now();
    connection = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(atoi(argv[1])));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int bytes = 4 << 20;
    setsockopt(connection, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    if (connect(connection, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        fail("cannot connect");
    // The rest of the entry line is the first command: the greeting's reply, then its own.
    send("QVBP noop");
    finalReply();
    finalReply();
    if (mode == "probe")
        return 0;
    std::string reply;
    if (mode == "read") {
        reply = readImage();
        auto took = std::chrono::steady_clock::now() - connected;
        if (reply.rfind("OK", 0) != 0)
            fail("job: " + reply);
        printf("%lld\n", static_cast<long long>(
                             std::chrono::duration_cast<std::chrono::nanoseconds>(took).count()));
        fflush(stdout);
        // The session and its track stay until standard input ends, so that the caller
        // can compare the track with the disc.
        while (getchar() != EOF) {
        }
        send("quit");
        return 0;
    }
    command("newSession");
    for (int i = 1; i <= 6; i++)
        command("linkFile part" + std::to_string(i) + ".bin part" + std::to_string(i) + ".bin");

    auto start = std::chrono::steady_clock::now();
    if (mode == "burn") {
        send("burnSession");
        reply = finalReply();
    } else if (mode == "image" && argc == 4) {
        reply = downloadImage(argv[3]);
    } else {
        fail("unknown mode " + mode);
    }
    auto took = std::chrono::steady_clock::now() - start;
    if (reply.rfind("OK", 0) != 0)
        fail("job: " + reply);
    send("quit");
    printf("%lld\n", static_cast<long long>(
                         std::chrono::duration_cast<std::chrono::nanoseconds>(took).count()));
    return 0;
}
