// The heap's handling of the large blocks that windows come and go with.
#pragma once

// Keeps freed blocks of up to a few megabytes (a window's backing store,
// its images) in the process's heap for the next window, instead of
// handing each back to the system at once: every new window would
// otherwise take fresh pages and fault on each of them as it is first
// painted, which on a slow processor costs a visible part of opening a
// dialog. Call once, before the first window. No effect where the C
// library has no such setting.
void KeepWindowMemory();
