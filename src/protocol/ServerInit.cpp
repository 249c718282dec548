#include "protocol/ServerInit.h"

void initialiseServer() {
    // The writer status table, the writer queues, the spool store and the accounts
    // object join here as they are built; the configuration itself is already read.
}
