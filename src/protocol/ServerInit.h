#pragma once

// The server-wide initialisation, run at start-up and after every configuration
// reload: it rebuilds the process-wide state of the command protocol.
void initialiseServer();

// A configuration reload followed by the server-wide initialisation.
void reloadServer();
