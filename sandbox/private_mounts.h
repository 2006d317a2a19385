// A mount namespace of the calling process's own, for the bench and the plain
// attribute files: whatever they mount there stays invisible to the machine.
//
// Root gets one directly. The kernel lets nobody else make a mount namespace,
// but it lets an ordinary user make a user namespace and be root inside it,
// and a mount namespace owned by that user namespace may hold tmpfs and FUSE
// mounts; so any other user enters a new user namespace first, with its own
// user and group mapped to root there. Nothing else changes: the same paths,
// the same process and thread ids (there is no new pid namespace), the same
// clocks.
#ifndef DREVIN_SANDBOX_PRIVATE_MOUNTS_H
#define DREVIN_SANDBOX_PRIVATE_MOUNTS_H

#include <string>

namespace sandbox {

// Moves the calling process into a private mount namespace, every mount in it
// private. Call it while the process has one thread: the kernel makes a user
// namespace for no other. On failure returns false with one sentence in
// `why`: what is missing and how to get it.
bool enter_private_mounts(std::string* why);

}  // namespace sandbox

#endif
