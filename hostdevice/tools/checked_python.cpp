// Python with the race checker's runtime linked in. g++'s runtime can be preloaded into the
// ordinary interpreter; clang's cannot (it must be part of the program), so the clang build of the
// race checker runs Python, and every child interpreter a test starts, through this program.
#include <Python.h>

// The runtime ends a child of a multithreaded process when it starts a thread, unless told
// otherwise: a forked child that uses the device starts the device's threads again (the checker
// checks nothing in such a child).
extern "C" const char* __tsan_default_options() { return "die_after_fork=0"; }

int main(int argc, char** argv) { return Py_BytesMain(argc, argv); }
