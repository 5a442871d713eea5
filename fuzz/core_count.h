#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// How many CPUs sched_getaffinity reports to the code under test: the
// threaded paths run only with more than one, and a harness chooses per
// input whatever the machine has. 0 (the start): the real mask.
void vexCoreCountSet(int cores);

#ifdef __cplusplus
}
#endif
