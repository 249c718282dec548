#pragma once

// Storage for a process-wide object that is constructed before the program's
// entry point and never destroyed: detached connection threads may still use
// it while the main thread runs the exit handlers. A reference bound to
// `value` is constant-initialised, so it is valid before the object's
// constructor has run; the holders are given an early init priority.
template <typename T> union Immortal {
    T value;
    Immortal() : value() {}
    Immortal(const Immortal&) = delete;
    Immortal& operator=(const Immortal&) = delete;
    ~Immortal() {} // the object is left alive on purpose
};
