#include "protocol/Server.h"

#include <strings.h>

// The commands of the client protocol. A command added by a subsystem is one
// line here and a member function in that subsystem's folder.
const Server::Command Server::commandTable[] = {
    {"cancel", &Server::cmdNoReply},
    {"changePassword", &Server::cmdChangePassword},
    {"client", &Server::cmdOK},
    {"closeSession", &Server::cmdCloseSession},
    {"getSessionInfo", &Server::cmdGetSessionInfo},
    {"linkFile", &Server::cmdLinkFile},
    {"linkTrack", &Server::cmdLinkTrack},
    {"list", &Server::cmdList},
    {"listProjects", &Server::cmdListProjects},
    {"listSessions", &Server::cmdListSessions},
    {"loadProject", &Server::cmdLoadProject},
    {"login", &Server::cmdLogin},
    {"mkdir", &Server::cmdMkdir},
    {"newAccount", &Server::cmdNewAccount},
    {"newSession", &Server::cmdNewSession},
    {"noop", &Server::cmdOK},
    {"openSession", &Server::cmdNewSession},
    {"putDummy", &Server::cmdPutDummy},
    {"putFile", &Server::cmdPutFile},
    {"putFileContinue", &Server::cmdPutFileContinue},
    {"putFileEnd", &Server::cmdPutFileEnd},
    {"putFileStart", &Server::cmdPutFileStart},
    {"putTrack", &Server::cmdPutTrack},
    {"quit", &Server::cmdQuit},
    {"remove", &Server::cmdRemove},
    {"resetOptions", &Server::cmdResetOptions},
    {"saveProject", &Server::cmdSaveProject},
    {"setAcceptEmptyCD", &Server::cmdNoReply},
    {"setAcceptKey", &Server::cmdSetAcceptKey},
    {"setAcceptKey2", &Server::cmdNoReply},
    {"setAcceptMedium", &Server::cmdNoReply},
    {"setAcceptWithoutUserID", &Server::cmdNoReply},
    {"setBlankTOC", &Server::cmdSetFlag},
    {"setBootImage", &Server::cmdSetBootImage},
    {"setBurnOffline", &Server::cmdSetFlag},
    {"setCloseCD", &Server::cmdSetFlag},
    {"setCopies", &Server::cmdSetCopies},
    {"setDAO", &Server::cmdSetFlag},
    {"setDVDVideo", &Server::cmdSetFlag},
    {"setFormat", &Server::cmdSetFlag},
    {"setHFS", &Server::cmdSetFlag},
    {"setHideContents", &Server::cmdSetFlag},
    {"setJoliet", &Server::cmdSetFlag},
    {"setLaserOff", &Server::cmdSetFlag},
    {"setMedium", &Server::cmdSetMedium},
    {"setOverburn", &Server::cmdSetOverburn},
    {"setProjectInfo", &Server::cmdSetProjectInfo},
    {"setProtocol", &Server::cmdSetProtocol},
    {"setRejectEmptyCD", &Server::cmdSetFlag},
    {"setRejectWithoutUserID", &Server::cmdSetFlag},
    {"setRockRidge", &Server::cmdSetFlag},
    {"setShowCdrecord", &Server::cmdSetShowCdrecord},
    {"setShowMkisofs", &Server::cmdSetShowMkisofs},
    {"setSpeed", &Server::cmdSetSpeed},
    {"setVerify", &Server::cmdSetVerify},
    {"setVolumeID", &Server::cmdSetVolumeID},
    {"setWaitForEmptyCD", &Server::cmdSetWaitForEmptyCD},
    {"setWriteProtection", &Server::cmdSetWriteProtection},
    {"setWriter", &Server::cmdSetWriter},
    {"stat", &Server::cmdStat},
    {"system", &Server::cmdSystem},
    {"user", &Server::cmdUser},
    {"vm", &Server::cmdOK},
    {nullptr, nullptr},
};

const Server::Command* Server::findCommand(const char* word) {
    for (const Command* c = commandTable; c->name != nullptr; c++)
        if (strcasecmp(c->name, word) == 0)
            return c;
    return nullptr;
}
