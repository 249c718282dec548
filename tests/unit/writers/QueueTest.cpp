// The ticket queue and the writer status table's notion of a held drive.
#include "writers/Queue.h"
#include "foundation/Exception.h"
#include "foundation/Thread.h"
#include "writers/WriterStatus.h"

#include <gtest/gtest.h>
#include <memory>

// A rank is the number of tickets ahead, and an unknown ticket gets capacity. Removing 3 takes out
// its first entry alone: 7 3 9 3 becomes 7 9 3, so the other 3 now has rank 2. Removing the absent
// 42 changes nothing.
TEST(Queue, RanksFollowArrivalAndCloseGaps) {
    Queue q;
    for (int t : {7, 3, 9, 3})
        q.enqueue(t);
    EXPECT_EQ(q.getRank(7), 0);
    EXPECT_EQ(q.getRank(3), 1); // the first of equal tickets
    EXPECT_EQ(q.getRank(9), 2);
    EXPECT_EQ(q.getRank(42), Queue::capacity);
    q.remove(3);
    EXPECT_EQ(q.getRank(9), 1);
    EXPECT_EQ(q.getRank(3), 2);
    q.remove(42);
    q.remove(7);
    EXPECT_EQ(q.getRank(9), 0);
}

TEST(Queue, RefusesTheThousandAndFirst) {
    Queue q;
    for (int t = 0; t < Queue::capacity; t++)
        q.enqueue(t);
    try {
        q.enqueue(5000);
        FAIL() << "no exception";
    } catch (Exception* e) {
        // Exceptions are thrown as pointers, so the handler has to delete them.
        std::unique_ptr<Exception> guard(e);
        EXPECT_STREQ(e->getMessage().cString(), "too many users at the same time");
    }
    // One removal makes room for exactly one ticket, which joins at the end.
    q.remove(0);
    q.enqueue(5000);
    EXPECT_EQ(q.getRank(5000), Queue::capacity - 1);
}

TEST(WriterStatusTable, ForwardedLineIsTakenOnceAndResetClearsTheMedium) {
    // The table is shared by the whole process; the reset below leaves the entry with its defaults
    // for later tests.
    MediumInfo& medium = writerStatus[7].medium;
    String text;
    EXPECT_FALSE(medium.takeForwardedLine(text));
    medium.setForwardedLine("W7 old");
    // There is one slot, not a queue: the newer line replaces the one not yet taken.
    medium.setForwardedLine("W7 setAcceptMedium");
    ASSERT_TRUE(medium.takeForwardedLine(text));
    EXPECT_STREQ(text.cString(), "W7 setAcceptMedium");
    EXPECT_FALSE(medium.takeForwardedLine(text));

    medium.mediumType.assign("DVD+RW");
    medium.blank = 1;
    medium.manufacturerIndex = 4;
    medium.reset();
    EXPECT_STREQ(medium.mediumType.cString(), "CD-R");
    EXPECT_EQ(medium.blank.load(), -1);
    EXPECT_EQ(medium.manufacturerIndex.load(), -2);
    EXPECT_EQ(medium.sectorSize.load(), 2048);
    EXPECT_EQ(medium.writeSpeed.load(), 1);
}
