// Whether this process's posix_spawn reports a program it cannot run as an error. Under qemu-user
// it does not: the emulator runs glibc's spawn as a plain fork, so a missing program or folder is
// a child that ends with status 127 instead. Cases that expect the error skip there.
#pragma once

namespace support {

bool SpawnReportsExecErrors();

inline constexpr const char* kSpawnRunsAsFork =
    "posix_spawn runs as a fork here (qemu-user): a program that cannot be run is exit status 127, "
    "not an error";

}  // namespace support
