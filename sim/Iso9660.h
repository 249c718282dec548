#pragma once

#include <cstdint>

// Just enough ISO 9660 to size a session and find the data of a file in it.
namespace iso9660 {

// Volume space size of the primary volume descriptor of the session at `start`.
bool volumeSpaceSize(int fd, long long start, long long& sectors);

// Byte offset in the device of the middle of the largest regular file of the session
// at `start` whose data lies in sectors [from, to).
bool largestFileData(int fd, long long start, long long from, long long to, long long& offset);

} // namespace iso9660
