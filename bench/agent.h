#pragma once
// One hourly agent run measured from outside: the built VelkorDrivers --agent
// against the fake support server program and the fake tool answering as
// powershell.exe, both answering at once.

namespace velkor::bench {

// Prints the agent's own CPU time (its children's excluded) and peak memory.
void printAgentFigures();

} // namespace velkor::bench
