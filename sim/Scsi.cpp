/*
 * Defines fixed SCSI error records and prints the transport trace of one emulated command. The
 * caller passes the CDB bytes and, after a failure, a pointer to a Sense record; a null pointer
 * means success. The record's numbers feed both the raw sense bytes and the decoded lines, and
 * keyName supplies the words for the key.
 */
#include "Scsi.h"

#include "Util.h"

namespace sense {
// A namespace-level const is private to its source file unless declared extern first, so a new
// record also needs its declaration in Scsi.h.
const Sense noMediumTrayClosed = {0x2, 0x3A, 0x01, "medium not present - tray closed"};
const Sense noMediumTrayOpen = {0x2, 0x3A, 0x02, "medium not present - tray open"};
const Sense becomingReady = {0x2, 0x04, 0x01, "logical unit is in process of becoming ready"};
const Sense incompatibleFormat = {0x5, 0x30, 0x05, "cannot write medium - incompatible format"};
const Sense powerCalibration = {0x3, 0x73, 0x03, "power calibration area error"};
const Sense writeError = {0x3, 0x0C, 0x00, "write error"};
// A drive whose buffer ran empty (buffer underrun).
const Sense lossOfStreaming = {0x3, 0x0C, 0x09, "write error - loss of streaming"};
const Sense lbaOutOfRange = {0x5, 0x21, 0x00, "lba out of range"};
const Sense invalidTrack = {0x5, 0x24, 0x00, "invalid field in cdb"};
} // namespace sense

namespace {
const char* keyName(int key) {
    switch (key) {
    case 0x2:
        return "Not Ready";
    case 0x3:
        return "Medium Error";
    case 0x4:
        return "Hardware Error";
    case 0x5:
        return "Illegal Request";
    case 0x6:
        return "Unit Attention";
    default:
        return "Vendor Unique";
    }
}
} // namespace

// The drive is kept by reference and must outlive the trace.
ScsiTrace::ScsiTrace(const Drive& d, bool verbose, std::string toolName)
    : drive(d), isVerbose(verbose), tool(std::move(toolName)) {}

void ScsiTrace::command(const char* name, const std::vector<int>& cdb, const Sense* failed,
                        const char* failure, int timeout) const {
    // This line goes to stderr and the rest to stdout; out and err flush the other stream first,
    // which keeps the order.
    if (failed != nullptr && !isVerbose && failure != nullptr)
        err("%s: Input/output error. %s: scsi sendcmd: no error\n", tool.c_str(), failure);
    // A quiet success prints nothing at all, not even the CDB.
    if (!isVerbose && failed == nullptr)
        return;
    std::string bytes;
    for (int b : cdb) {
        // Room for a blank, two hex digits and the terminator; the mask keeps larger or negative
        // values to two digits, so -1 prints as FF.
        char hex[4];
        snprintf(hex, sizeof hex, " %02X", b & 0xFF);
        bytes += hex;
    }
    if (isVerbose)
        out("Executing '%s' command on Bus %d Target %d, Lun %d timeout %ds\n", name, drive.bus(),
            drive.target(), drive.lun(), timeout);
    out("CDB: %s\n", bytes.c_str());
    if (failed != nullptr) {
        out("status: 0x2 (CHECK CONDITION)\n");
        // Fixed-format sense data: the key is byte 2, the code byte 12 and the qualifier byte 13,
        // counted from 0.
        out("Sense Bytes: 70 00 %02X 00 00 00 00 0A 00 00 00 00 %02X %02X 00 00\n", failed->key,
            failed->code, failed->qualifier);
        out("Sense Key: 0x%X %s, Segment 0\n", failed->key, keyName(failed->key));
        out("Sense Code: 0x%02X Qual 0x%02X (%s) Fru 0x0\n", failed->code, failed->qualifier,
            failed->text);
        out("Sense flags: Blk 0 (not valid) \n");
    }
    out("cmd finished after 0.%03ds timeout %ds\n", failed != nullptr ? 2 : 0, timeout);
}
