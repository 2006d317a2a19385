// Keeps the fuzz target on one CPU. Its driver and the module's threads take
// turns on the virtual clock, one running at a time, so a second CPU adds
// no work, only cost: each hand-over then wakes a thread on the other CPU,
// and each thread's end unmaps the sanitizer's memory for it, which makes
// the kernel flush the other CPU's address translations too (on this
// project's machines, under a hypervisor, most of an input's time).
#ifndef DREVIN_FUZZ_ONE_CPU_H
#define DREVIN_FUZZ_ONE_CPU_H

// Binds the calling thread, and so every thread it starts later, to the
// first CPU it may use that no other process of this function holds (parallel
// fuzz workers spread over the CPUs). Returns that CPU, or -1 when none is
// free or the process may use one CPU only; the process then runs as before.
int run_on_one_cpu();

#endif
