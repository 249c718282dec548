#pragma once

// The server-wide initialisation, run at start-up and after every configuration
// reload: it rebuilds the process-wide state of the command protocol.
void initialiseServer();
