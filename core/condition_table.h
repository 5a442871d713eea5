#pragma once

// The process-wide results of the package's condition scripts, by
// condition index. Written by Pkg::runConditionScripts, read by every
// conditional chunk (install thread only).
namespace ConditionTable {

// Inserts the value or overwrites the one stored under the index.
void setCondition(int index, bool value);
// True for a negative (unconditional) index, else the stored value;
// false when nothing is stored under the index.
bool isConditionSatisfied(int index);
void reset(); // tests

} // namespace ConditionTable

inline bool isConditionSatisfied(int index) { return ConditionTable::isConditionSatisfied(index); }
