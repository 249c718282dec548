/*
 * Ties each command word of the client protocol to the member function that runs it and to the
 * rules its arguments must meet. findCommand turns a word into its table row, and checkRules holds
 * a parsed line against that row: first the argument count, then the numeric arguments, then the
 * need for a login or a session. Converted numbers are left in the command line, so a command body
 * can use them without parsing again. A broken rule is reported by throwing.
 */
#include "protocol/Server.h"

#include "foundation/Exception.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <strings.h>

namespace {
using Needs = Server::Needs;

// Builds the bit mask that checkRules tests, one bit per allowed count: args(2, 3) is 4 + 8 = 12.
// A mask of 0 means the count isn't checked, so a command that must have no arguments needs
// args(0), which is 1.
template <typename... Counts> constexpr unsigned args(Counts... counts) {
    return Server::argCount(counts...);
}

// A whole word of digits in the given base, with an optional "-" for decimals; a
// number that does not fit is no number either.
bool parseNumber(const char* text, int base, int& value) {
    // strtol takes a minus sign in any base, so octal has to refuse it beforehand.
    if (base == 8 && text[0] == '-')
        return false;
    // strtol sets errno on overflow but doesn't clear it on success; a leftover ERANGE would turn
    // a good number down.
    errno = 0;
    char* end = nullptr;
    long v = strtol(text, &end, base);
    // Refuses a word without digits, one with something after them such as "12x", and a value
    // outside int: where long has 64 bits, 3000000000 passes strtol and is stopped only by the
    // last two comparisons.
    if (end == text || *end != '\0' || errno == ERANGE || v < INT_MIN || v > INT_MAX)
        return false;
    value = static_cast<int>(v);
    return true;
}

// The letters are those of the numeric column in the table: 'z' is a decimal of 0 or more, 'o' an
// octal number ("755" gives 493), 'd' a decimal that may be negative. Another letter, such as 's',
// marks plain text, which is accepted and leaves value alone. A negative 'z' has already been
// stored when it is refused, so value counts only after true.
bool parseArgument(char kind, const char* text, int& value) {
    switch (kind) {
    case 'z':
        return parseNumber(text, 10, value) && value >= 0;
    case 'o':
        return parseNumber(text, 8, value);
    case 'd':
        return parseNumber(text, 10, value);
    default:
        return true;
    }
}
} // namespace

// The commands of the client protocol. A command added by a subsystem is one row
// here, with its rules, and a member function in that subsystem's folder.
const Server::Command Server::commandTable[] = {
    // name, body, allowed argument counts, usage text, numeric arguments, needs
    {"blank", &Server::cmdBlank},
    {"burnCopy", &Server::cmdBurnCopy},
    {"burnSession", &Server::cmdBurnSession, 0, nullptr, nullptr, Needs::session},
    {"cancel", &Server::cmdNoReply},
    {"changePassword", &Server::cmdChangePassword, args(1), errorInCommand, nullptr, Needs::login},
    {"client", &Server::cmdOK},
    {"closeSession", &Server::cmdCloseSession},
    {"createImage", &Server::cmdCreateImage, 0, nullptr, nullptr, Needs::session},
    // An extension for clients that keep what "readImage" read: the image track back.
    {"getImage", &Server::cmdGetImage, 0, nullptr, nullptr, Needs::session},
    {"getSessionInfo", &Server::cmdGetSessionInfo, args(1), "in command %s"},
    {"linkFile", &Server::cmdLinkFile, args(2, 3), errorInCommand, nullptr, Needs::session},
    {"linkTrack", &Server::cmdLinkTrack, args(2), errorInCommand, nullptr, Needs::session},
    {"list", &Server::cmdList, args(1), errorInCommand},
    {"listProjects", &Server::cmdListProjects},
    {"listSessions", &Server::cmdListSessions},
    {"loadProject", &Server::cmdLoadProject, args(1), errorInCommand, nullptr, Needs::login},
    {"login", &Server::cmdLogin, args(2), errorInCommand},
    {"mkdir", &Server::cmdMkdir, args(3), errorInCommand, "sod", Needs::session},
    {"newAccount", &Server::cmdNewAccount, args(2), errorInCommand},
    {"newSession", &Server::cmdNewSession, args(0, 1), errorInCommand},
    {"noop", &Server::cmdOK},
    {"openSession", &Server::cmdNewSession, args(0, 1), errorInCommand},
    // The session is checked in the body, after the length of the text.
    {"putDummy", &Server::cmdPutDummy, args(5), errorInCommand, "ssods"},
    {"putFile", &Server::cmdPutFile, args(4), errorInCommand, "szod", Needs::session},
    {"putFileContinue", &Server::cmdPutFileContinue, args(1), errorInCommand, "z", Needs::session},
    {"putFileEnd", &Server::cmdPutFileEnd, args(2), errorInCommand, "od", Needs::session},
    {"putFileStart", &Server::cmdPutFileStart, args(1, 2), errorInCommand, nullptr, Needs::session},
    {"putTrack", &Server::cmdPutTrack, args(2), errorInCommand, "sz", Needs::session},
    {"quit", &Server::cmdQuit},
    {"readImage", &Server::cmdReadImage, 0, nullptr, nullptr, Needs::session},
    {"remove", &Server::cmdRemove, args(1), errorInCommand, nullptr, Needs::session},
    {"resetOptions", &Server::cmdResetOptions},
    {"saveProject", &Server::cmdSaveProject, args(1), errorInCommand, nullptr, Needs::login},
    {"setAcceptEmptyCD", &Server::cmdNoReply},
    {"setAcceptKey", &Server::cmdSetAcceptKey, args(1), "setAcceptKey <key>"},
    {"setAcceptKey2", &Server::cmdNoReply},
    {"setAcceptMedium", &Server::cmdNoReply},
    {"setAcceptWithoutUserID", &Server::cmdNoReply},
    {"setBlankTOC", &Server::cmdSetFlag},
    {"setBootImage", &Server::cmdSetBootImage, args(1), "setBootImage <filename>"},
    {"setBurnOffline", &Server::cmdSetFlag},
    {"setCloseCD", &Server::cmdSetFlag},
    {"setCopies", &Server::cmdSetCopies, args(1), invalidArgument},
    {"setDAO", &Server::cmdSetFlag},
    {"setDVDVideo", &Server::cmdSetFlag},
    {"setFormat", &Server::cmdSetFlag},
    {"setHFS", &Server::cmdSetFlag},
    {"setHideContents", &Server::cmdSetFlag},
    {"setJoliet", &Server::cmdSetFlag},
    {"setLaserOff", &Server::cmdSetFlag},
    {"setMedium", &Server::cmdSetMedium, args(1),
     "setMedium [CD-R | CD-RW | DVD-RW | DVD-R | DVD+RW | DVD+R]"},
    {"setOverburn", &Server::cmdSetOverburn},
    {"setProjectInfo", &Server::cmdSetProjectInfo, args(4),
     "setProjectInfo <from> <to> <label> <contents>"},
    {"setProtocol", &Server::cmdSetProtocol, args(1), "invalid"},
    {"setRejectEmptyCD", &Server::cmdSetFlag},
    {"setRejectWithoutUserID", &Server::cmdSetFlag},
    {"setRockRidge", &Server::cmdSetFlag},
    {"setShowCdrecord", &Server::cmdSetShowCdrecord},
    {"setShowMkisofs", &Server::cmdSetShowMkisofs},
    {"setSpeed", &Server::cmdSetSpeed, args(1), invalidArgument},
    {"setVerify", &Server::cmdSetVerify},
    {"setVolumeID", &Server::cmdSetVolumeID, args(1), "setVolumeID <ID>"},
    {"setWaitForEmptyCD", &Server::cmdSetWaitForEmptyCD},
    {"setWriteProtection", &Server::cmdSetWriteProtection, args(1), "setWriteProtection <key>"},
    {"setWriter", &Server::cmdSetWriter},
    {"stat", &Server::cmdStat, args(1), errorInCommand},
    {"system", &Server::cmdSystem},
    {"user", &Server::cmdUser},
    {"vm", &Server::cmdOK},
    {nullptr, nullptr},
};

// Upper and lower case are the same here: "SETSPEED" finds "setSpeed". The search ends at the row
// with the null name, so that row must stay last. An unknown word gives null, which the caller has
// to handle.
const Server::Command* Server::findCommand(const char* word) {
    for (const Command* c = commandTable; c->name != nullptr; c++)
        if (strcasecmp(c->name, word) == 0)
            return c;
    return nullptr;
}

// The usage text serves as a format with the command word as its argument, so a row's text may
// hold one %s, or none, and a literal percent sign would have to be doubled.
void Server::checkRules(const Command& command, CommandLine& c) const {
    const char* usage = command.usage != nullptr ? command.usage : errorInCommand;
    // With args(2, 3) the mask is 12: three arguments test bit 8 and pass, four test bit 16 and
    // throw.
    if (command.argCounts != 0 && (command.argCounts & (1u << c.n)) == 0)
        throw new Exception(usage, c.word);
    // Letter i describes argument i, and its number goes to the same index: for "sod" the second
    // argument lands in numbers[1] and the third in numbers[2], while numbers[0] isn't written.
    // The shorter of pattern and arguments ends the loop, so optional arguments may be absent.
    for (int i = 0; command.numbers != nullptr && command.numbers[i] != '\0' && i < c.n; i++)
        if (!parseArgument(command.numbers[i], c.arg(i), c.numbers[i]))
            throw new Exception(usage, c.word);
    // Comes last, so malformed arguments are reported before a missing login or session.
    if (command.needs == Needs::login)
        requireLogin();
    else if (command.needs == Needs::session)
        requireSession();
}
