#pragma once

// What a drive is doing; kept in its writer status entry and shown on the status pages.
enum WriterState : int {
    writerIdle = 0,
    writerReserved = 1, // reserved for a session that is to insert a medium
    writerBlanking = 2,
    writerMakingImage = 3,
    writerWriting = 4,
    writerFixating = 5,
    writerVerifying = 6,
    writerReading = 7 // reading a master CD
};
