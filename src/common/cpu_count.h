#pragma once
// How many CPUs this process may run on.

namespace kestorin {

// The CPUs of the process's affinity mask (a container's or taskset's limit), so the program
// does not start a thread for every CPU of the host when it may use two of them; the machine's
// count where the mask cannot be read. At least 1.
unsigned usable_cpu_count() noexcept;

}  // namespace kestorin
