#pragma once
// How long this module stays in its process: loaded while any object it
// created lives, and left alone when the process ends.
namespace qz::framework {

// Told by the entry point when the process terminates: other threads are gone
// wherever they were and the peers' libraries may already be detached, so
// nothing of the module's may call into them, free them or wait.
void note_process_termination() noexcept;
bool process_terminating() noexcept;

// An instance was created or deleted (under the registry's lock). The first
// living instance keeps a reference on this module, so that a host's early
// FreeLibrary neither unloads code that peers' threads still run nor waits
// for them under the loader lock: the module and its objects stay until they
// are given back, or until the process ends. The last deletion gives the
// reference back.
void instance_created() noexcept;
void instance_deleted() noexcept;

}  // namespace qz::framework
