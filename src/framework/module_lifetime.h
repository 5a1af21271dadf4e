#pragma once
// How long this module stays in its process: loaded while any object it
// initialised lives, and left alone when the process ends.
#include "framework/win32.h"

namespace qz::framework {

// Told by the entry point when the process terminates: other threads are gone
// wherever they were and the peers' libraries may already be detached, so
// nothing of the module's may call into them, free them or wait.
void note_process_termination() noexcept;
bool process_terminating() noexcept;

// An object's Init succeeded: from now until the instance is deleted it keeps
// a reference on this module, so that a host's early FreeLibrary neither
// unloads code that peers' threads still run nor waits for them under the
// loader lock, and the host can still give the object back. An object that
// was never initialised keeps nothing: unloading deletes it. Repeated calls
// for the same instance keep one reference.
void instance_initialised(const void* instance) noexcept;

// Under the registry's lock, as the instance is deleted: its reference, if it
// kept one, becomes the deleting export's to give back.
void instance_deleted(const void* instance) noexcept;

// Under the registry's lock, by the export whose call deleted instances: the
// module to free once nothing of this module runs on the calling thread any
// more (the export leaves through FreeLibrary itself), or null.
HMODULE take_release() noexcept;

}  // namespace qz::framework
