// What a session tells while it holds or waits for a drive, the release of its ticket,
// and the job record it leaves behind.
#include "config/Config.h"
#include "foundation/Exception.h"
#include "foundation/Socket.h"
#include "foundation/Thread.h"
#include "protocol/History.h"
#include "protocol/ServerPro.h"
#include "support/TestInstallation.h"
#include "support/Thrown.h"
#include "writers/HeldDrive.h"
#include "writers/WriterQueues.h"
#include "writers/WriterStatus.h"
#include "writers/WriterTicket.h"

#include <algorithm>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Opens up protected parts of the session, so that tests can call the notice and the connection
// record directly and set the user without a login dialogue.
class HoldingSession : public ServerPro {
public:
    explicit HoldingSession(Socket* s) : ServerPro(s) {}
    using Server::sendReservationNotice;
    using Server::writeConnectionRecord;
    BurnOptions& opts() { return options; }
    void identify(const char* user, const char* extra) {
        userId.assign(user);
        clientUserExtra.assign(extra);
    }
};

// A missing file reads as an empty string, so a record that was not written shows up as a failed
// comparison.
std::string readAll(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeText(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::trunc);
    out << text;
}

// A session on one end of a socket pair, two simulated drives in the global configuration, and a
// temporary installation for the files. The tests put a drive into a state through the global
// status table and read what the session sent from the other end.
class ReservationTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The mail path points into the installation, where a test can place a script of its own.
        // The 10 minutes of waitForCD appear in the notices.
        installation.configure("waitForCD = 10\nmailPath = " + installation.file("mail") +
                               "\neMailOnError = ops@example.org\n");
        Socket::setClosePauseMillis(0);
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        client = fds[1];
        socket = std::make_unique<Socket>(fds[0]);
        session = std::make_unique<HoldingSession>(socket.get());
        theConfig.writerCount = 2;
        theConfig.writers[0].name.assign("QVBSIM CD-Writer 1.0");
        theConfig.writers[1].name.assign("QVBSIM DVD-Writer 1.0");
        for (int i = 0; i < 2; i++)
            theConfig.writers[i].speedCDR = 8;
        // Has to follow the drive settings above. A test that changes speeds later calls it again.
        WriterQueues::rebuild();
    }
    void TearDown() override {
        // The status table outlives the fixture, so all its entries are cleared, not just the two
        // drives in use; a held drive would otherwise disturb the next test.
        for (int i = 0; i < maxWriters; i++) {
            writerStatus[i].state = writerIdle;
            writerStatus[i].ownerThread = nullptr;
            writerStatus[i].medium.reset();
        }
        // The session was built on a bare pointer to the socket and goes before it.
        session.reset();
        close(client);
        socket.reset();
    }
    void hold(int drive, int state = writerReserved) {
        // The test's own thread becomes the holder, as a job's thread would be.
        writerStatus[drive].ownerThread = Thread::currentThread();
        writerStatus[drive].state = state;
    }
    // The lines the session has sent so far.
    std::vector<std::string> lines() {
        std::string text;
        char buffer[4096];
        pollfd p{client, POLLIN, 0};
        // There is no end mark to wait for, so 100 ms without new output counts as the end.
        while (poll(&p, 1, 100) == 1) {
            ssize_t n = read(client, buffer, sizeof buffer);
            if (n <= 0)
                break;
            text.append(buffer, static_cast<size_t>(n));
        }
        std::vector<std::string> result;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);)
            result.push_back(line);
        return result;
    }

    TestInstallation installation{"qvbreserve"};
    int client = -1;
    std::unique_ptr<Socket> socket;
    std::unique_ptr<HoldingSession> session;
};

// $writerNo counts from 1, so drive 1 is "2", and %d and $reservedMinutes both give the 10
// configured minutes. "CD-R(W)" is replaced by the medium when that is a DVD+RW but stays for a
// CD-R. Without a notice file a built-in sentence is sent.
TEST_F(ReservationTest, NoticeFillsItsPlaceholders) {
    struct Case {
        const char* file; // nullptr: no notice file
        const char* medium;
        // One INFO line for each line of the file: an empty line is kept as "INFO ", and a last
        // line without a newline is sent too.
        std::vector<std::string> expected;
    } cases[] = {
        {nullptr, "CD-RW", {"INFO Please insert a CD-RW!"}},
        {"Writer $writerNo is yours for %d minutes\n",
         "",
         {"INFO Writer 2 is yours for 10 minutes"}},
        {"$writerType, $reservedMinutes min: insert a CD-R(W)\nlast line without newline",
         "DVD+RW",
         {"INFO QVBSIM DVD-Writer 1.0, 10 min: insert a DVD+RW"}},
        {"a CD-R(W) stays for CD media\n\n",
         "CD-R",
         {"INFO a CD-R(W) stays for CD media", "INFO "}},
    };
    // The drive is held before a HeldDrive is made for it.
    hold(1);
    for (const Case& c : cases) {
        // Removes the previous case's file; in a case without one, nothing is written in its
        // place.
        unlink(theConfig.waitForCDFile.cString());
        if (c.file != nullptr)
            writeText(theConfig.waitForCDFile.cString(), c.file);
        session->opts().medium.assign(c.medium);
        HeldDrive drive(1);
        session->sendReservationNotice(drive);
        EXPECT_EQ(lines(), c.expected) << (c.file != nullptr ? c.file : "no file");
    }
}

TEST_F(ReservationTest, WriterStatusLinesTellEachDrivesState) {
    hold(0);
    writerStatus[0].setReservedBy("alice@10.0.0.7");
    // 3725 seconds is 1 h 2 min 5 s. The check below stops before the last digit, so up to five
    // seconds may pass before the line is made.
    writerStatus[0].reservationExpiry = static_cast<int>(time(nullptr)) + 3725;
    writerStatus[1].state = writerFixating;
    writerStatus[1].percentDone = 42;
    session->sendWriterStatus();
    std::vector<std::string> sent = lines();
    ASSERT_EQ(sent.size(), 2u);
    // The reservation has an hour, two minutes and a few seconds left.
    EXPECT_EQ(sent[0].rfind("199 1 QVBSIM CD-Writer 1.0 reserved by alice@10.0.0.7 01:02:0", 0), 0u)
        << sent[0];
    EXPECT_EQ(sent[1], "199 2 QVBSIM DVD-Writer 1.0 fixating 42%");

    // The name and expiry of the old reservation are still in the table, but an idle drive must
    // show as free without them.
    writerStatus[0].state = writerIdle;
    writerStatus[1].state = writerMakingImage;
    writerStatus[1].percentDone = 7;
    session->sendWriterStatus();
    EXPECT_EQ(lines(), (std::vector<std::string>{"199 1 QVBSIM CD-Writer 1.0 free",
                                                 "199 2 QVBSIM DVD-Writer 1.0 creating image 7%"}));
}

// A ticket cleans up in its destructor: it leaves the queues while still waiting, and once granted
// it frees the drive as well. That also holds when an exception ends the job.
TEST_F(ReservationTest, TicketLeavesEveryQueueAndFreesItsDrive) {
    WriterQueues* queues = theWriterQueues.load();
    int number = 0;
    {
        WriterTicket waiting;
        number = waiting.number();
        waiting.join("CD-R", 0);
        EXPECT_EQ(queues->getRank(number), 0);
    }
    EXPECT_EQ(queues->getRank(number), Queue::capacity);

    try {
        WriterTicket granted;
        number = granted.number();
        granted.join("", 8);
        // claim takes the drive for the ticket and marks it reserved. granted() then tells the
        // ticket which drive it has, so that its destructor can free it.
        int d = queues->claim(number);
        ASSERT_EQ(d, 0);
        EXPECT_EQ(writerStatus[0].state.load(), writerReserved);
        // The job has moved on from reserved, so the release must work from a state other than the
        // one claim set.
        granted.granted(d).status().state = writerWriting;
        throw 1; // a job that fails half-way
    } catch (int) {
    }
    EXPECT_EQ(writerStatus[0].state.load(), writerIdle);
    EXPECT_EQ(queues->getRank(number), Queue::capacity);

    WriterTicket tooFast;
    try {
        // Both drives write CD-R at 8x, so a request for 48x must fail at once and not wait for a
        // drive that cannot come.
        tooFast.join("CD-R", 48);
        FAIL() << "joined a queue";
    } catch (Exception* e) {
        std::unique_ptr<Exception> guard(e);
        EXPECT_STREQ(e->getMessage().cString(), "No 48x CD-R writer available!");
    }
}

// Numbers rise from above 0, so a reader's negated number cannot equal a writer's, and the pair
// can still be matched by its absolute value.
TEST_F(ReservationTest, TicketsNeverRepeatAndAReaderTicketIsItsWritersNegated) {
    WriterTicket first;
    WriterTicket second;
    WriterTicket reader = WriterTicket::readerFor(second);
    EXPECT_GT(first.number(), 0);
    EXPECT_GT(second.number(), first.number());
    EXPECT_EQ(reader.number(), -second.number());
    // fresh() must also give a number not yet used by a ticket.
    EXPECT_GT(WriterTicket::fresh(), second.number());
}

TEST_F(ReservationTest, FreeDrivesAreGrantedLeastRecentlyUsedFirst) {
    WriterQueues* queues = theWriterQueues.load();
    // Returns the ticket itself, so the drive stays held until the test resets it.
    auto grant = [&] {
        auto ticket = std::make_unique<WriterTicket>();
        ticket->join("CD-R", 1);
        ticket->granted(queues->claim(ticket->number()));
        return ticket;
    };
    // Never used: in index order.
    auto a = grant();
    EXPECT_EQ(a->drive(), 0);
    auto b = grant();
    EXPECT_EQ(b->drive(), 1);
    // Drive 0 finishes first, then drive 1: the next job gets drive 0, idle longest,
    // and the one after that drive 1 again, not the drive that has just finished.
    a.reset();
    b.reset();
    auto c = grant();
    EXPECT_EQ(c->drive(), 0);
    c.reset();
    // Both drives are free here. Drive 0 was released a moment ago, so drive 1 has been idle
    // longer.
    auto d = grant();
    EXPECT_EQ(d->drive(), 1);
}

// Speed for the requested medium decides first, and idle time decides between equals.
TEST_F(ReservationTest, TheFastestFreeDriveForTheMediumComesBeforeTheOneIdleLongest) {
    // Drive 1 writes CD-R six times faster; for CD-RW both are equally fast.
    theConfig.writers[1].speedCDR = 48;
    for (int i = 0; i < 2; i++)
        theConfig.writers[i].speedCDRW = 4;
    WriterQueues::rebuild();
    // Loaded after the rebuild, so that the test works with the queues made from the new speeds.
    WriterQueues* queues = theWriterQueues.load();
    // Returns just the drive number. The ticket ends with the call and frees the drive, so each
    // grant finds both drives free unless another ticket holds one.
    auto grant = [&](const char* medium) {
        auto ticket = std::make_unique<WriterTicket>();
        ticket->join(medium, 1);
        ticket->granted(queues->claim(ticket->number()));
        return ticket->drive();
    };
    // Drive 1 again and again for CD-R although drive 0 has never been used; a CD-RW
    // job then takes drive 0, idle longest among equals, and the next one drive 1.
    EXPECT_EQ(grant("CD-R"), 1);
    EXPECT_EQ(grant("CD-R"), 1);
    EXPECT_EQ(grant("CD-RW"), 0);
    EXPECT_EQ(grant("CD-RW"), 1);
    // When the fast drive is held, the slow one is granted rather than waiting.
    WriterTicket holder;
    holder.join("CD-R", 1);
    holder.granted(queues->claim(holder.number()));
    ASSERT_EQ(holder.drive(), 1);
    // 8x still meets the requested speed of 1, so the slower drive will do.
    EXPECT_EQ(grant("CD-R"), 0);
}

TEST_F(ReservationTest, ADriveAnotherJobHoldsIsRefused) {
    WriterQueues* queues = theWriterQueues.load();
    WriterTicket ticket;
    ticket.join("CD-R", 1, 1); // drive 0 only
    // Something holds drive 0 although the ticket stands at the front of its queue.
    hold(0, writerWriting);
    // The message counts drives from 1, so drive 0 is "writer 1".
    EXPECT_EQ(thrownMessage([&] { queues->claim(ticket.number()); }),
              "writer 1 is held by another job");
    // The holder keeps its drive; the refused job leaves the queues.
    EXPECT_EQ(writerStatus[0].state.load(), writerWriting);
    // The ticket object still exists here, so it was the refusal and not the destructor that took
    // it out.
    EXPECT_EQ(queues->getRank(ticket.number()), Queue::capacity);
}

// The listener is a plain function pointer with no argument for context, so the line is kept in a
// global.
std::string lastHistoryLine;
void keepHistoryLine(const char* line) {
    lastHistoryLine = line;
}

// The records are lines of words separated by blanks. A blank or newline in a user name or message
// would shift the fields or forge a second record, so they become underscores. One job record is
// checked in the session log, the status history, the medium log and the mail.
TEST_F(ReservationTest, JobRecordKeepsEveryFieldOneWord) {
    // The mail program records its arguments and what it read.
    std::string mailLog = installation.file("mail.log");
    writeText(installation.file("mail"), "#!/bin/sh\nfor a in \"$@\"; do echo \"arg:$a\"; done > " +
                                             mailLog + "\ncat >> " + mailLog + "\n");
    // The script has to be executable to be run as the mail program.
    chmod(installation.file("mail").c_str(), 0755);
    setJobRecordListener(&keepHistoryLine);

    hold(0, writerVerifying);
    MediumInfo& m = writerStatus[0].medium;
    // 1000 blocks less 400 remaining leaves 600 written; at the default sector size of 2048 that
    // is 1228800 bytes.
    m.blocksCurrent = 1000;
    m.blocksRemaining = 400;
    m.erasable = 1;
    m.manufacturerIndex = 3;
    // Without the replacement, the newline would start a second record reading "forged 1 2".
    session->identify("eve x\nforged 1 2", "pc 1");
    HeldDrive drive(0);
    session->writeJobRecord(drive, "S", new String("write error"));
    // Unset at once, so that later records in this process do not reach the test's function.
    setJobRecordListener(nullptr);

    std::string sessions = readAll(installation.logDir() + "/sessions");
    // Exactly one newline shows that the user name did not split the record.
    ASSERT_EQ(std::count(sessions.begin(), sessions.end(), '\n'), 1) << sessions;
    std::istringstream words(sessions);
    std::vector<std::string> w;
    for (std::string x; words >> x;)
        w.push_back(x);
    // Eight words come out just when no field holds a blank.
    ASSERT_EQ(w.size(), 8u) << sessions;
    EXPECT_EQ(w[2], "eve_x_forged_1_2");
    EXPECT_EQ(w[5], std::to_string(600 * 2048)); // 600 blocks of 2048 bytes
    EXPECT_EQ(w[6], "S");
    EXPECT_EQ(w[7], "write_error");

    // The status history gets the same words with the client's own name.
    std::istringstream hist(lastHistoryLine);
    std::vector<std::string> h;
    for (std::string x; hist >> x;)
        h.push_back(x);
    ASSERT_EQ(h.size(), 8u) << lastHistoryLine;
    // The history names the client by its own extra text and not by the user id; on this socket
    // pair the part after the @ is "unknown".
    EXPECT_EQ(h[2], "pc_1@unknown");
    EXPECT_EQ(h[7], "write_error");

    std::string infos = readAll(installation.logDir() + "/CDinfos");
    // Fixed-width columns: 3 is the manufacturer index, RW comes from the erasable flag, and 1000
    // and 400 are the block counts set above.
    EXPECT_EQ(infos, "3      -1   -1        unknown RW      0   1000    400  1 write_error\n");

    std::string mail = readAll(mailLog);
    // The whole argument list is compared in order, so the address must arrive as one argument of
    // its own.
    EXPECT_NE(mail.find("arg:-s\narg:CD-Writer-Error\narg:ops@example.org\n"), std::string::npos)
        << mail;
    EXPECT_NE(mail.find(" eve_x_forged_1_2 S write_error\n"), std::string::npos) << mail;

    // The connection record keeps the id one word as well.
    session->writeConnectionRecord();
    std::string connects = readAll(installation.logDir() + "/connects");
    EXPECT_EQ(std::count(connects.begin(), connects.end(), '\n'), 1) << connects;
    EXPECT_NE(connects.find(" eve_x_forged_1_2 "), std::string::npos) << connects;

    // A success sends no mail.
    unlink(mailLog.c_str());
    session->writeJobRecord(drive, "A", new String("ok"));
    // The log was removed before the second record, so its absence shows that the mail program did
    // not run again.
    EXPECT_NE(access(mailLog.c_str(), F_OK), 0);
}

} // namespace
