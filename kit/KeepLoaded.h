#pragma once

namespace kit {

// Keeps the shared library that holds the code at address loaded until the process ends, for
// a library whose code may still run (a thread left running) or whose static state must
// outlive the plug-in that loaded it. Nothing when the address is in no library.
void keepLoaded(const void* address);

// The same for the library (the program or the plug-in) this kit is linked into: the kit is
// linked into each, so this function's own address lies in the caller's library.
void keepThisLibraryLoaded();

} // namespace kit
