// The termination signals (SIGTERM, SIGINT, SIGHUP) turned into a readable
// descriptor, so an event loop can end the program through its ordinary
// shutdown (settings saved, connection closed) instead of dying mid-run.
#pragma once

// Installs the handlers once and returns the read end of a pipe that becomes
// readable when one of the signals arrives (a byte per signal); -1 when the
// pipe cannot be made. The handler only writes to the pipe.
int QuitSignalDescriptor();
