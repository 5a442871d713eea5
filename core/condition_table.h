#pragma once

// The process-wide results of the package's condition scripts, by
// condition index. Written by Pkg::runConditionScripts, read by every
// conditional chunk (install thread only).
namespace ConditionTable {

// A negative index marks a chunk that installs whatever the table holds.
inline bool isUnconditional(int index) { return index < 0; }
// Inserts the value or overwrites the one stored under the index.
void setCondition(int index, bool value);
// True for a negative (unconditional) index, else the stored value;
// false when nothing is stored under the index.
bool isConditionSatisfied(int index);
void reset(); // tests

} // namespace ConditionTable

inline bool isConditionSatisfied(int index) { return ConditionTable::isConditionSatisfied(index); }
