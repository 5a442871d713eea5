// Interposes sched_getaffinity for the harness that sets a core count.
// C, not C++: the definition must match glibc's declaration exactly.
#define _GNU_SOURCE 1

#include "fuzz/core_count.h"

#include <dlfcn.h>
#include <sched.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>

static atomic_int g_cores;

void vexCoreCountSet(int cores) { atomic_store(&g_cores, cores); }

typedef int (*GetAffinity)(pid_t, size_t, cpu_set_t *);

int sched_getaffinity(pid_t pid, size_t size, cpu_set_t *set)
{
    const int cores = atomic_load(&g_cores);
    if (cores > 0 && set && size >= CPU_ALLOC_SIZE(cores)) {
        // CPUs 0 to cores - 1: only their number matters to the code under test.
        CPU_ZERO_S(size, set);
        for (int cpu = 0; cpu < cores; ++cpu)
            CPU_SET_S((size_t)cpu, size, set);
        return 0;
    }
    static GetAffinity real;
    if (!real) {
        real = (GetAffinity)dlsym(RTLD_NEXT, "sched_getaffinity");
        if (!real) {
            fprintf(stderr, "core count: no sched_getaffinity to forward to\n");
            abort();
        }
    }
    return real(pid, size, set);
}
