/*
 * Finds the held drive's configuration entry, returned by reference, not copied.
 */
#include "writers/HeldDrive.h"

#include "config/Config.h"

const WriterEntry& HeldDrive::entry() const {
    return theConfig.writers[drive];
}
