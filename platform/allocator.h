// Settings of the C library's memory allocator for a server process.
#pragma once

namespace platform {

// Keeps freed memory of ordinary size in the allocator instead of handing it
// back to the system after every answer: a proxy that collects and frees a
// page-sized buffer per request otherwise pays a system call for each of
// them. Blocks above a few MiB still come from and go back to the system at
// once, and an allocator holding more than a few MiB free gives the surplus
// back. Call once, early, before threads start.
void TuneAllocatorForServer();

}  // namespace platform
