#pragma once

// Entry of the executable: chooses the personality by program name and, as the
// daemon, runs the start-up and the accept loop. Returns the exit status.
int daemonMain(int argc, char** argv);
