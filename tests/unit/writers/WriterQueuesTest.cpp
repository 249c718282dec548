// The queues built for the writer list: who may wait where, and who gets a drive.
#include "writers/WriterQueues.h"
#include "config/Config.h"
#include "foundation/Exception.h"
#include "support/Thrown.h"

#include <gtest/gtest.h>
#include <memory>
#include <string>

namespace {

class Queues : public ::testing::Test {
protected:
    void SetUp() override {
        savedCount = theConfig.writerCount;
        // A 40x CD writer, a reader and a DVD writer that writes CD-R at 16x.
        theConfig.writerCount = 3;
        theConfig.writers[0] = WriterEntry();
        theConfig.writers[0].dev.assign("0,0,0");
        theConfig.writers[0].speedCDR = 40;
        theConfig.writers[1] = WriterEntry();
        theConfig.writers[1].dev.assign("0,1,0");
        theConfig.writers[1].speedCD = 16;
        theConfig.writers[2] = WriterEntry();
        theConfig.writers[2].dev.assign("0,2,0");
        theConfig.writers[2].speedCDR = 16;
        theConfig.writers[2].speedDVDPlusRW = 4;
        queues = std::make_unique<WriterQueues>();
    }
    void TearDown() override { theConfig.writerCount = savedCount; }

    std::unique_ptr<WriterQueues> queues;
    int savedCount = 0;
};

std::string refusal(WriterQueues& q, int ticket, const char* type, int speed) {
    return thrownMessage([&] { q.enqueueFor(ticket, type, speed); });
}

} // namespace

TEST_F(Queues, ATicketWaitsAtEveryDriveAbleToDoTheJob) {
    EXPECT_EQ(queues->getNumOfQueues(), 3);
    EXPECT_EQ(queues->enqueueFor(1, "", 0), 2); // CD-R at 1x
    EXPECT_EQ(queues->enqueueFor(2, "CD-R", 20), 1);
    EXPECT_EQ(queues->enqueueFor(3, "CD", 8), 1);
    EXPECT_EQ(queues->enqueueFor(4, "DVD+RW", 4), 1);
    EXPECT_EQ(queues->countCapable("CD-R", 16), 2);
    EXPECT_EQ(refusal(*queues, 5, "CD-R", 48), "No 48x CD-R writer available!");
    EXPECT_EQ(refusal(*queues, 5, "DVD-R", 0), "No 1x DVD-R writer available!");
    EXPECT_EQ(refusal(*queues, 5, "dvd+rw", 1), "No 1x dvd+rw writer available!");
}

// A copy's reader must not take the one drive that could write the copy.
TEST_F(Queues, TheOnlyCapableDriveCanBeLeftOut) {
    EXPECT_EQ(queues->onlyCapable("DVD+RW", 1), 2);
    EXPECT_EQ(queues->onlyCapable("CD-R", 1), -1);  // two of them
    EXPECT_EQ(queues->onlyCapable("DVD-R", 1), -1); // none
    EXPECT_EQ(queues->enqueueFor(1, "CD-R", 1, 0), 1);
    EXPECT_EQ(queues->claim(1), 2);
    EXPECT_EQ(thrownMessage([&] { queues->enqueueFor(2, "DVD+RW", 1, 2); }),
              "No 1x DVD+RW writer available!");
    EXPECT_EQ(queues->getRank(2), Queue::capacity);
}

TEST_F(Queues, TheFirstDriveWithTheTicketInFrontIsClaimedAndTheOthersLetGo) {
    queues->enqueueFor(1, "CD-R", 1);  // front at drives 0 and 2
    queues->enqueueFor(2, "CD-R", 1);  // behind it at both
    queues->enqueueFor(3, "CD-R", 20); // only drive 0
    EXPECT_EQ(queues->getRank(2), 1);
    EXPECT_EQ(queues->getRank(9), Queue::capacity);
    EXPECT_EQ(queues->claim(1), 0);
    // Ticket 1 left drive 2's queue, so ticket 2 is in front there; it leaves drive 0.
    EXPECT_EQ(queues->claim(2), 2);
    EXPECT_EQ(queues->getRank(3), 1);
    queues->release(0, 1);
    EXPECT_EQ(queues->getRank(3), 0);
    EXPECT_EQ(queues->claim(3), 0);
    queues->release(0, 3);
    queues->release(2, 2);
    // A ticket in front nowhere gets nothing and is taken out of every queue.
    queues->enqueueFor(4, "CD-R", 1);
    queues->enqueueFor(5, "CD-R", 1);
    EXPECT_EQ(queues->claim(5), -1);
    EXPECT_EQ(queues->getRank(5), Queue::capacity);
}
