#pragma once
// Start-up and shut-down of the whole engine, from the layer that sees every
// part it wires: the table engine's own state (registries, locks, store
// manager, collation, ciphers; see engine/EmberTable.h), then the session
// list with the session "Default". A program and the test suite each start
// and stop once; they run while no other thread uses the engine.

namespace ember {

// Starts the table engine, then makes the session list and the default
// session. Raises "EmberStartup - the engine is already started." when it is;
// a failure part-way releases what was built and passes the error on.
void EmberStartup();
// Frees the sessions (which close their databases), then stops the table
// engine: every data manager left, which closes its table, every database
// manager left, the stores. Nothing when not started. Never throws.
void EmberShutdown() noexcept;
bool EmberStarted() noexcept;

}  // namespace ember
