#pragma once
// How the process treats its standard streams, set once at start.
namespace halvane {

// A closed standard output or pipe must be an error value of the write, never
// a signal that ends the process. Call it first thing in main.
void prepare_standard_streams() noexcept;

}  // namespace halvane
