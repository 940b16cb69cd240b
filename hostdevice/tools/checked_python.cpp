// Python with the race checker's runtime linked in. g++'s runtime can be preloaded into the
// ordinary interpreter; clang's cannot (it must be part of the program), so the clang build of the
// race checker runs Python, and every child interpreter a test starts, through this program.
#include <Python.h>

int main(int argc, char** argv) { return Py_BytesMain(argc, argv); }
